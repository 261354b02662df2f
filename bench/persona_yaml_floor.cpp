// The floor of `vorn pack inspect`: libyaml's event parser over the front
// matter of each file named, and nothing else (no tree, no typing, no
// output). bench/persona_pack_bench.py runs it beside the command.
//
//   persona_yaml_floor <file>...
#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool read_whole(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

// Every event of the YAML between the opening "---" line and the next
// "\n---"; false when libyaml refuses it.
bool parse_front_matter(std::string_view text) {
  if (!text.starts_with("---\n")) return true;
  const std::size_t end = text.find("\n---", 4);
  const std::string_view yaml = text.substr(4, end == std::string_view::npos ? text.size() - 4 : end - 3);
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ok = false;
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (!read_whole(argv[i], text) || !parse_front_matter(text)) {
      std::fprintf(stderr, "persona_yaml_floor: cannot read %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}

/*
 * Walks a directory tree with an explicit stack of frames, one per directory, and hands the
 * entries that pass the filters to a visitor. With ignore files on, walk first loads the
 * repository-wide and global rules and those of the directories above the root, then adds each
 * directory's own as it is loaded. The rules form a chain of shared layers, which ignore_verdict
 * searches from the nearest directory outwards. An ignored directory is never entered, so no rule
 * can bring back something inside it.
 */
#include "platform/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "platform/walk/git_files.hpp"
#include "platform/walk/gitignore.hpp"

namespace vorn::platform::walk {

namespace {

// The ignore files of one directory, chained to those of its parents.
struct Layer {
  std::shared_ptr<const Layer> parent;
  std::string dir;  // absolute
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;
};

struct Ignores {
  std::string repo_root;  // absolute; empty outside a repository
  std::string global_base;
  IgnoreRules exclude;  // info/exclude, relative to the repository root
  IgnoreRules global;   // core.excludesFile or git's default
};

// path must lie strictly below dir: the extra 1 drops the slash between them, which "/" already
// contains.
std::string_view relative_to(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.substr(1);
  return path.substr(dir.size() + 1);
}

// The slash test keeps "/a/bc" from counting as inside "/a/b"; a path equal to dir is not within
// it either.
bool is_within(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The first verdict other than none is final, so an include in a deep file shields the entry from
// the weaker sources.
Verdict ignore_verdict(const Layer* leaf, const Ignores& ignores, const std::string& abs, bool is_dir) {
  // .ignore files outrank .gitignore files; deeper files outrank those
  // above them.
  for (const Layer* l = leaf; l != nullptr; l = l->parent.get())
    if (!l->dot_ignore.empty())
      if (const Verdict v = l->dot_ignore.match(relative_to(abs, l->dir), is_dir); v != Verdict::none) return v;
  for (const Layer* l = leaf; l != nullptr; l = l->parent.get())
    if (!l->git_ignore.empty())
      if (const Verdict v = l->git_ignore.match(relative_to(abs, l->dir), is_dir); v != Verdict::none) return v;
  if (!ignores.repo_root.empty() && !ignores.exclude.empty() && is_within(abs, ignores.repo_root))
    if (const Verdict v = ignores.exclude.match(relative_to(abs, ignores.repo_root), is_dir); v != Verdict::none)
      return v;
  if (!ignores.global.empty() && is_within(abs, ignores.global_base))
    return ignores.global.match(relative_to(abs, ignores.global_base), is_dir);
  return Verdict::none;
}

std::shared_ptr<const Layer> layer_for(const std::string& abs, std::shared_ptr<const Layer> parent, bool git_rules,
                                       bool dot_rules) {
  IgnoreRules dot = dot_rules ? IgnoreRules::parse(read_small_file(join(abs, ".ignore")).value_or("")) : IgnoreRules();
  IgnoreRules git =
      git_rules ? IgnoreRules::parse(read_small_file(join(abs, ".gitignore")).value_or("")) : IgnoreRules();
  // A directory without rules shares its parent's layer, so the chain holds only layers that have
  // some.
  if (dot.empty() && git.empty()) return parent;
  auto layer = std::make_shared<Layer>();
  layer->parent = std::move(parent);
  layer->dir = abs;
  layer->dot_ignore = std::move(dot);
  layer->git_ignore = std::move(git);
  return layer;
}

std::string absolute_of(const std::string& root) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(root, ec);
  if (ec) p = root;
  // Normalising "/w/." leaves "/w/"; the end slash must go because relative_to and is_within count
  // on dir having none, except for "/" itself.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

struct RawEntry {
  std::string name;
  unsigned char type;  // DT_*
};

std::optional<std::vector<RawEntry>> read_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<RawEntry> out;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not report the type. The lookup does not follow links, so a link
      // stays a link, and DT_FIFO stands in for the remaining types, which kind_of turns into
      // other.
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    out.push_back(RawEntry{std::string(name), type});
  }
  ::closedir(d);
  return out;
}

EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::file;
    case DT_DIR:
      return EntryKind::directory;
    case DT_LNK:
      return EntryKind::symlink;
    default:
      return EntryKind::other;
  }
}

struct Frame {
  std::string path;
  std::string abs;
  std::size_t depth = 0;
  // The parent's layer until the directory is loaded, then its own. Shared ownership matters in
  // as_listed order, where the parent's frame is gone before its subdirectories are entered.
  std::shared_ptr<const Layer> layer;
  bool loaded = false;
  std::vector<RawEntry> entries;
  std::size_t next = 0;
  std::vector<Frame> pending;  // as_listed: directories to enter afterwards
};

}  // namespace

void walk(const std::string& root, const Options& options, const Visitor& visit) {
  Ignores ignores;
  std::shared_ptr<const Layer> parents;
  const std::string abs_root = options.ignore_files ? absolute_of(root) : std::string();
  if (options.ignore_files) {
    const std::optional<GitRepository> repo = find_repository(abs_root);
    if (repo) {
      ignores.repo_root = repo->work_tree;
      ignores.exclude = IgnoreRules::parse(read_small_file(repo->common_dir + "/info/exclude").value_or(""));
    }
    ignores.global_base = repo ? repo->work_tree : abs_root;
    if (const auto file = global_excludes_file(repo ? std::optional<std::string>(repo->common_dir) : std::nullopt))
      ignores.global = IgnoreRules::parse(read_small_file(*file).value_or(""));
    // The directories above the root, outermost first; git reads no
    // .gitignore above the top of its work tree.
    std::vector<std::string> above;
    for (std::filesystem::path p = std::filesystem::path(abs_root).parent_path();; p = p.parent_path()) {
      if (p.string() == abs_root) break;
      above.push_back(p.string());
      if (p == p.root_path() || p.empty()) break;
    }
    // Each layer_for call takes the previous result as its parent, so for "/a/b/c" the order must
    // be "/", "/a", "/a/b" to leave the nearest directory at the head.
    std::reverse(above.begin(), above.end());
    for (const std::string& dir : above) {
      // Without a repository, .gitignore files count all the way up to the top.
      const bool in_repo = !repo || dir == repo->work_tree || is_within(dir, repo->work_tree);
      parents = layer_for(dir, std::move(parents), in_repo, true);
    }
  }

  std::vector<Frame> stack;
  stack.push_back(Frame{root, abs_root, 0, parents});
  while (!stack.empty()) {
    // Pushing or popping can invalidate this reference, so it is fetched anew each turn and not
    // used once the stack has changed.
    Frame& f = stack.back();
    if (!f.loaded) {
      auto entries = read_entries(f.path);
      if (!entries) {
        stack.pop_back();
        continue;
      }
      f.entries = std::move(*entries);
      f.loaded = true;
      if (options.order == Order::by_name)
        std::sort(f.entries.begin(), f.entries.end(),
                  [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
      // Done before any entry is tested, since a directory's ignore files govern its own entries.
      if (options.ignore_files) f.layer = layer_for(f.abs, std::move(f.layer), true, true);
    }
    if (f.next == f.entries.size()) {
      std::vector<Frame> later = std::move(f.pending);
      stack.pop_back();
      // Directories met as a, b, c are pushed in that order, so c is entered first.
      for (Frame& child : later) stack.push_back(std::move(child));
      continue;
    }
    const RawEntry& raw = f.entries[f.next++];
    if (options.skip_hidden && raw.name.starts_with('.')) continue;
    const std::size_t depth = f.depth + 1;
    // True only for max_depth 0: otherwise directories at the limit are not pushed further down.
    if (depth > options.max_depth) continue;
    const EntryKind kind = kind_of(raw.type);
    std::string path = join(f.path, raw.name);
    std::string abs;
    if (options.ignore_files) {
      abs = join(f.abs, raw.name);
      if (ignore_verdict(f.layer.get(), ignores, abs, kind == EntryKind::directory) == Verdict::ignore) continue;
    }
    // Entry refers to path and raw.name without copying. A visitor that keeps them must copy, as
    // path may be moved into the child frame afterwards.
    const Visit v = visit(Entry{path, raw.name, depth, kind});
    if (v == Visit::stop) return;
    if (kind != EntryKind::directory || v != Visit::go_on || depth >= options.max_depth) continue;
    Frame child{std::move(path), std::move(abs), depth, f.layer};
    if (options.order == Order::by_name) {
      // The child is now on top and runs to its end before the parent's listing resumes at next.
      stack.push_back(std::move(child));
    } else {
      f.pending.push_back(std::move(child));
    }
  }
}

}  // namespace vorn::platform::walk

/*
 * Exercises read_file::run on real files in a temporary directory: the exact text of its windows,
 * how paths resolve, and the wording of refusals. The last two tests run str_replace and
 * view_image through the same cases as read_file, using a small table that reduces each tool to
 * the error text of one call. They cover names that are special files from the start and a name
 * that keeps changing between a regular file and a FIFO.
 */
#include "vorn-dev-mcp/src/read_file/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"
#include "vorn-dev-mcp/src/read_file/paths.hpp"
#include "vorn-dev-mcp/src/str_replace/str_replace.hpp"
#include "vorn-dev-mcp/src/view_image/view_image.hpp"

namespace vorn::dev_mcp {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and puts HOME back afterwards, since some tests change it for
// the whole process.
class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(TempDir::system_temp_dir(), "read-file-test-");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    // Error messages carry canonical paths, so the expected strings must be built from a root with
    // its symbolic links resolved.
    root_ = fs::canonical(dir_->path());
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
  }
  void TearDown() override {
    // A HOME that was unset before the test is unset again, not left as the test put it.
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  vorn::Result<std::string, ToolError> read(std::string path, std::optional<std::uint64_t> offset = {},
                                            std::optional<std::uint64_t> limit = {},
                                            std::optional<std::string> workdir = {}) {
    // The root stands in for the server's working directory; relative paths in the tests resolve
    // against it unless a workdir is given.
    return read_file::run(root_, read_file::ReadFileParams{std::move(path), offset, limit, std::move(workdir)});
  }

  std::optional<TempDir> dir_;
  fs::path root_;
  std::optional<std::string> saved_home_;
};

// Both ends are included, and the numbers are the 1-based ones of the output.
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + ":line" + std::to_string(i) + "\n";
  return out;
}

TEST_F(ReadFile, Windows) {
  write("crlf.txt", "a\r\nb\n");
  write("one-empty-line.txt", "\n");
  write("empty.txt", "");
  write("three.txt", "x\ny\nz");
  std::string big;
  // 500 lines more than the default limit, so one call without a limit is cut short and a second
  // one at offset 2000 finishes the file.
  for (int i = 1; i <= 2500; ++i) big += "line" + std::to_string(i) + "\n";
  write("big.txt", big);
  write("lone-cr.txt", "a\rb\n");

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::uint64_t> offset, limit;
    std::string expected;
  };
  const Case cases[] = {
      {"crlf", "crlf.txt", {}, {}, "crlf.txt (lines 1-2 of 2)\n1:a\n2:b\n"},
      {"single line feed", "one-empty-line.txt", {}, {}, "one-empty-line.txt (lines 1-1 of 1)\n1:\n"},
      {"empty file", "empty.txt", {}, {}, "empty.txt is empty (0 lines)"},
      {"no final newline", "three.txt", {}, {}, "three.txt (lines 1-3 of 3)\n1:x\n2:y\n3:z\n"},
      {"offset past the end", "three.txt", 5, {}, "three.txt (no lines in range, file has 3 lines)"},
      {"limit 0", "three.txt", {}, 0, "three.txt (no lines in range, file has 3 lines)"},
      {"window in the middle", "three.txt", 1, 1,
       "three.txt (lines 2-2 of 3)\n2:y\n[showing lines 2-2 of 3; use offset=2 to continue]\n"},
      {"default limit",
       "big.txt",
       {},
       {},
       "big.txt (lines 1-2000 of 2500)\n" + numbered_lines(1, 2000) +
           "[showing lines 1-2000 of 2500; use offset=2000 to continue]\n"},
      {"the rest", "big.txt", 2000, {}, "big.txt (lines 2001-2500 of 2500)\n" + numbered_lines(2001, 2500)},
      {"a lone carriage return stays", "lone-cr.txt", {}, {}, "lone-cr.txt (lines 1-1 of 1)\n1:a\rb\n"},
  };
  for (const Case& c : cases) {
    auto r = read(c.path, c.offset, c.limit);
    // A window without lines is still a success with a note as its text, not an error.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST_F(ReadFile, PathsResolve) {
  write("w/notes.txt", "n\n");
  write("home/x.txt", "h\n");
  fs::create_symlink(root_ / "w/notes.txt", root_ / "link.txt");
  fs::create_directories(root_ / "d");
  fs::create_symlink(root_ / "d", root_ / "dirlink");

  // workdir as written; the header shows the path as the caller wrote it.
  EXPECT_EQ(read("notes.txt", {}, {}, (root_ / "w").string()).value(), "notes.txt (lines 1-1 of 1)\n1:n\n");
  EXPECT_EQ(read("link.txt").value(), "link.txt (lines 1-1 of 1)\n1:n\n");
  // The first character is enough to show that an absolute path stays as written in the header.
  EXPECT_EQ(read((root_ / "w/../w/notes.txt").string()).value().substr(0, 1), "/");

  ::setenv("HOME", (root_ / "home").c_str(), 1);
  EXPECT_EQ(read("~/x.txt").value(), "~/x.txt (lines 1-1 of 1)\n1:h\n");
  // The second slash must not turn the rest into an absolute path.
  EXPECT_EQ(read("~//x.txt").value(), "~//x.txt (lines 1-1 of 1)\n1:h\n");
  EXPECT_EQ(resolve_path(root_, "~").value(), root_ / "home");
  ::unsetenv("HOME");
  // Without HOME the tilde is taken as a directory name under the root, and no such directory
  // exists.
  auto unexpanded = read("~/x.txt");
  ASSERT_FALSE(unexpanded.has_value());
  EXPECT_EQ(unexpanded.error().code, kInvalidParams);
  EXPECT_EQ(unexpanded.error().text,
            "path not accessible: " + (root_ / "~/x.txt").string() + " (No such file or directory (os error 2))");

  auto dir = read("dirlink");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().code, kInvalidParams);
  // The message names the directory the link leads to, because the path is resolved before the
  // file type is checked.
  EXPECT_EQ(dir.error().text, "not a regular file: " + (root_ / "d").string());
}

TEST_F(ReadFile, SizeAndEncodingRefusals) {
  // Exactly the limit is accepted; the next file is one byte longer and refused.
  write("limit.txt", std::string(kMaxTextFileBytes, 'a'));
  write("over.txt", std::string(kMaxTextFileBytes + 1, 'a'));
  write("ff.bin", "\xFF");
  // 0xE2 announces three bytes and two are there, so this is a cut sequence at index 3, unlike the
  // lone 0xFF, which can start nothing.
  write("cut.txt", "ok \xE2\x82");

  auto limit = read("limit.txt");
  ASSERT_TRUE(limit.has_value());
  auto over = read("over.txt");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, kInvalidParams);
  EXPECT_EQ(over.error().text,
            "file too large: " + (root_ / "over.txt").string() + " is 10485761 bytes (limit 10485760 bytes)");
  auto ff = read("ff.bin");
  ASSERT_FALSE(ff.has_value());
  EXPECT_EQ(ff.error().code, kInternalError);
  EXPECT_EQ(ff.error().text,
            "not valid UTF-8: " + (root_ / "ff.bin").string() + ": invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(read("cut.txt").error().text,
            "not valid UTF-8: " + (root_ / "cut.txt").string() + ": incomplete utf-8 byte sequence from index 3");
}

// The three file tools, each reduced to the error text of one call (empty
// when it succeeds).
struct FileTool {
  const char* name;
  std::function<std::string(const fs::path& root, const std::string& path)> call;
  // Compared as a prefix; empty means that the call has to succeed.
  std::string on_regular;  // what a call on the regular file answers
};

std::vector<FileTool> file_tools() {
  // Generic, because the tools return different success types; the error's text is all they need
  // to share.
  auto text_of = [](const auto& r) { return r.has_value() ? std::string() : r.error().text; };
  return {
      {"read_file",
       [=](const fs::path& root, const std::string& path) {
         return text_of(read_file::run(root, read_file::ReadFileParams{path, {}, {}, {}}));
       },
       ""},
      {"str_replace",
       [=](const fs::path& root, const std::string& path) {
         // The searched string does not occur in the test file, so the tool reports that and
         // leaves the file unchanged for the next call.
         return text_of(str_replace::run(root, str_replace::StrReplaceParams{path, "absent", "x", false, {}}));
       },
       "old_str not found in "},
      {"view_image",
       [=](const fs::path& root, const std::string& path) {
         return text_of(view_image::run(root, view_image::ViewImageParams{path, {}, {}}));
       },
       "unsupported image format"},
  };
}

TEST_F(ReadFile, SpecialFilesAreRefusedWithoutBeingOpened) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "dir");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root_ / "sock").string();
  // A long temporary directory could exceed the fixed size of sun_path; the test stops here before
  // a shortened name is bound.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding creates the name in the file system, and it stays there after the descriptor is
  // closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  for (const FileTool& tool : file_tools()) {
    for (const std::string& path :
         {(root_ / "fifo").string(), (root_ / "dir").string(), sock_path, std::string("/dev/null")}) {
      SCOPED_TRACE(std::string(tool.name) + " " + path);
      EXPECT_EQ(tool.call(root_, path), "not a regular file: " + path);
    }
  }
}

// Another process exchanging the file's name with a FIFO's, over and over,
// while the tools read it: every call answers (the file's answer or a
// refusal), none waits for a writer that never comes.
TEST_F(ReadFile, ANameSwappedForAFifoNeverBlocksTheRead) {
  const fs::path target = root_ / "target.txt";
  const fs::path fifo = root_ / "fifo";
  write("target.txt", "plain text\n");
  // Nothing ever writes to this FIFO, so a blocking open for reading would wait without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const FileTool& tool : file_tools()) {
    SCOPED_TRACE(tool.name);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps the two names in one step, so the target exists at every moment and
    // "not found" is no acceptable answer.
    std::thread swapper([&] {
      while (!stop.load()) ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
    });
    // Filled by the caller thread and read here after its join, so it needs no lock.
    std::vector<std::string> answers;
    std::thread caller([&] {
      for (int i = 0; i < 300; ++i) answers.push_back(tool.call(root_, target.string()));
      done.store(true);
    });
    // The calls run in their own thread so that a blocked one shows up as a missed deadline and
    // does not hang the test program.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    // The swapping must end first: the names have to hold still while the FIFO is opened for
    // writing below.
    swapper.join();
    const bool hung = !done.load();
    if (hung) {
      // A writer on both names lets a blocked open return, so the test ends.
      for (const fs::path& p : {target, fifo}) {
        // Both names are tried because either may be the FIFO now. Without blocking, this open
        // cannot get stuck itself.
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    caller.join();
    EXPECT_FALSE(hung) << "a call waited on the FIFO";
    for (const std::string& answer : answers) {
      // Whichever check catches the FIFO, the one before or the one after opening, the refusal
      // reads the same.
      const bool refused = answer == "not a regular file: " + target.string();
      const bool read = tool.on_regular.empty() ? answer.empty() : answer.starts_with(tool.on_regular);
      EXPECT_TRUE(refused || read) << answer;
    }
    // The regular file goes back to its own name for the next tool.
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // An odd number of exchanges leaves the FIFO under the target's name; one more puts both back.
    if (!S_ISREG(st.st_mode))
      ASSERT_EQ(::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE), 0);
  }
}

}  // namespace
}  // namespace vorn::dev_mcp

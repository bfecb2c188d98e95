// The request framing and the 255-byte limit; relative paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "request_encoder.h"

namespace {

// A request is one code byte, then for each argument one length byte and that many bytes, with no
// argument count and no terminator. "/log" and "x\n" thus give 1 + 1 + 4 + 1 + 2 = 9 bytes, and an
// empty argument still costs its zero length byte.
TEST(Request, EncodesCodeThenLengthAndBytesPerArgument) {
  struct Case {
    int code;
    std::vector<std::string> args;
    // Built with an explicit size, because a code or length byte may be zero and the constructor
    // without one would stop there.
    std::string bytes;
  } cases[] = {
      {CMD_STATUS, {}, std::string("\x05", 1)},
      {CMD_SHUTDOWN, {}, std::string("\x06", 1)},
      {CMD_ADD_FILE, {"/a"}, std::string("\x00\x02/a", 4)},
      {CMD_ADD_FILE, {""}, std::string("\x00\x00", 2)},
      {CMD_ADD_STRING, {"/a", ""}, std::string("\x02\x02/a\x00", 5)},
      {CMD_RECENT_REPORT, {"/log", "x\n"}, std::string("\x04\x04/log\x02x\n", 9)},
  };
  for (const auto& c : cases) {
    std::string out, err;
    ASSERT_TRUE(encodeRequest(c.code, c.args, out, err)) << err;
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Request, TakesUpTo255BytesAndRefusesMore) {
  std::string out = "untouched", err;
  std::string a255(255, 'a');
  ASSERT_TRUE(encodeRequest(CMD_ADD_STRING, {"/f", a255}, out, err));
  EXPECT_EQ(out.size(), 1 + 1 + 2 + 1 + 255u);
  // Index 0 is the code, 1 the first length, 2 and 3 "/f", so 4 is the second length. The cast
  // matters where char is signed: 255 would read as -1.
  EXPECT_EQ(static_cast<unsigned char>(out[4]), 255u);

  // Set again so that the check after the refusal shows a failed call leaves out alone.
  out = "untouched";
  EXPECT_FALSE(encodeRequest(CMD_ADD_STRING, {"/f", a255 + "b"}, out, err));
  EXPECT_EQ(out, "untouched");
  EXPECT_NE(err.find("2º argumento tem 256 bytes"), std::string::npos) << err;
  EXPECT_FALSE(encodeRequest(CMD_ADD_FILE, {std::string(300, '/')}, out, err));
  EXPECT_NE(err.find("1º argumento tem 300 bytes"), std::string::npos) << err;
}

// The join works on text alone: "./" stays in, a working directory of "/" gains no second slash,
// and an absolute path ignores the directory.
TEST(Request, RelativePathsAreTakenFromTheWorkingDirectory) {
  EXPECT_EQ(absolutePath("/home/u", "app.log"), "/home/u/app.log");
  EXPECT_EQ(absolutePath("/home/u", "./logs/app.log"), "/home/u/./logs/app.log");
  EXPECT_EQ(absolutePath("/", "app.log"), "/app.log");
  EXPECT_EQ(absolutePath("/home/u", "/var/log/x"), "/var/log/x");
  EXPECT_EQ(absolutePath("/home/u", ""), "");  // the overseer answers that it does not exist
}

// A temporary directory tree: root/w/rel.log, root/link -> w, and
// root/w/gone (named, not there).
class CanonicalPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/canonical.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The expected paths are built from root, so it must be free of links itself, or a linked /tmp
    // would fail the comparisons. Given a null buffer, realpath allocates the result, hence the
    // free.
    char* real = realpath(tmpl, nullptr);
    root = real;
    std::free(real);
    ASSERT_EQ(mkdir((root + "/w").c_str(), 0700), 0);
    int fd = open((root + "/w/rel.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1);
    close(fd);
    ASSERT_EQ(symlink("w", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("rel.log", (root + "/w/alias.log").c_str()), 0);
  }
  // rmdir takes only empty directories, so the entries of w go before w, and w and the link before
  // root.
  void TearDown() override {
    unlink((root + "/w/alias.log").c_str());
    unlink((root + "/w/rel.log").c_str());
    unlink((root + "/link").c_str());
    rmdir((root + "/w").c_str());
    rmdir(root.c_str());
  }
  std::string root;
};

// The directory part is resolved through the file system and the last name is kept as typed,
// unless it is "." or "..", which are resolved too. A trailing slash after a file's name survives.
TEST_F(CanonicalPath, OneFileIsOnePathHoweverItIsWritten) {
  const std::string want = root + "/w/rel.log";
  struct Case {
    std::string cwd, path, want;
  } cases[] = {
      {root + "/w", "rel.log", want},
      {root + "/w", "./rel.log", want},
      {root, "w/../w/./rel.log", want},
      {"/", root + "/w/../w/rel.log", want},
      {"/", root + "//w///rel.log", want},
      {root, "link/rel.log", want},                            // a linked directory is resolved
      {root + "/w", "alias.log", root + "/w/alias.log"},       // a linked file stays the link
      {root + "/w", "gone", root + "/w/gone"},                 // deleted: still named
      {root, "nowhere/../x.log", root + "/nowhere/../x.log"},  // no such directory: as typed
      {root, "w/.", root + "/w"},
      {root + "/w", "..", root},
      {root, "w/rel.log/", want + "/"},
      {"/", "/", "/"},
      {root, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonicalPath(c.cwd, c.path), c.want) << c.cwd << " " << c.path;
}

}  // namespace

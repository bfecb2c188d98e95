// The request framing and the 255-byte limit; relative paths.
#include <gtest/gtest.h>

#include "request.h"

namespace {

TEST(Request, EncodesCodeThenLengthAndBytesPerArgument) {
  struct Case {
    int code;
    std::vector<std::string> args;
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
  EXPECT_EQ(static_cast<unsigned char>(out[4]), 255u);

  out = "untouched";
  EXPECT_FALSE(encodeRequest(CMD_ADD_STRING, {"/f", a255 + "b"}, out, err));
  EXPECT_EQ(out, "untouched");
  EXPECT_NE(err.find("2º argumento tem 256 bytes"), std::string::npos) << err;
  EXPECT_FALSE(encodeRequest(CMD_ADD_FILE, {std::string(300, '/')}, out, err));
  EXPECT_NE(err.find("1º argumento tem 300 bytes"), std::string::npos) << err;
}

TEST(Request, RelativePathsAreTakenFromTheWorkingDirectory) {
  EXPECT_EQ(absolutePath("/home/u", "app.log"), "/home/u/app.log");
  EXPECT_EQ(absolutePath("/home/u", "./logs/app.log"), "/home/u/./logs/app.log");
  EXPECT_EQ(absolutePath("/", "app.log"), "/app.log");
  EXPECT_EQ(absolutePath("/home/u", "/var/log/x"), "/var/log/x");
  EXPECT_EQ(absolutePath("/home/u", ""), "");  // the overseer answers that it does not exist
}

}  // namespace

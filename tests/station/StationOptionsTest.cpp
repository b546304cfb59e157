#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/StationOptions.h"

namespace {

bool parse(std::vector<std::string> args, StationOptions& options, std::string& error)
{
    args.insert(args.begin(), "tavi4-station");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return options.parse(static_cast<int>(argv.size()), argv.data(), error);
}

TEST(StationOptionsTest, TokenFileIsTakenInBothFormsAndDocumented)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--firmware-dir", "/fw", "--token-file", "/run/tok"},
          std::vector<std::string>{"--firmware-dir=/fw", "--token-file=/run/tok"}}) {
        StationOptions options;
        std::string error;
        ASSERT_TRUE(parse(args, options, error)) << error;
        EXPECT_EQ(options.tokenFile, "/run/tok");
    }
    StationOptions options;
    std::string error;
    EXPECT_TRUE(parse({"--firmware-dir", "/fw"}, options, error));
    EXPECT_EQ(options.tokenFile, "");
    EXPECT_FALSE(parse({"--firmware-dir", "/fw", "--token-file"}, options, error));
    EXPECT_EQ(error, "option --token-file needs a value");
    EXPECT_NE(std::string(StationOptions::usage()).find("--token-file FILE"), std::string::npos);
}

} // namespace

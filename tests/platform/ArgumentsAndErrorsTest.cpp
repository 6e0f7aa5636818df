/*
 * Tests two host utilities. CProgramArguments finds an option's value as the argument after
 * `-name`, reports bare flags, and turns its arguments back into one quoted string that splits
 * back into the same list. CZuError builds a chain: the innermost call creates the error with its
 * code, kind and message, and each caller pushes its own location, optionally with text. AsString
 * prints these from the innermost frame outward. A success value ignores pushes and prints only
 * "Success".
 */
#include <gtest/gtest.h>

#include "host/Files.h"
#include "host/ProgramArguments.h"
#include "host/ZuError.h"

namespace {

TEST(ProgramArgumentsTest, ValuesAndFlags) {
    // The first element is the program path. `-d` is followed by `-flagAtEnd`, and `-last` ends
    // the list with nothing after it.
    const char* argv[] = {"/usr/bin/prog", "-j",      "123",  "-log",      "-t", "1",    "-t", "2", "-d",
                          "-flagAtEnd",    "-repset", "rs 0", "-negative", "-5", "-last"};
    CProgramArguments args(static_cast<int>(std::size(argv)), argv, 0);

    struct Case {
        const char* name;
        bool hasValue;
        const char* value;
    };
    const Case cases[] = {
        {"j", true, "123"},        {"t", true, "2"},         // the last occurrence wins
        {"repset", true, "rs 0"},  {"negative", true, "-5"}, // the next argument, whatever it looks like
        {"d", true, "-flagAtEnd"}, {"last", false, ""},      // nothing follows
        {"absent", false, ""},     {"-j", false, ""},        // names are given without the dash
        {"prog", false, ""},
    };
    for (const Case& c : cases) {
        // Seeded so a failed lookup can be seen to leave the value unchanged.
        std::string value = "untouched";
        CZuError err = args.GetValue(c.name, value);
        EXPECT_EQ(err.IsSuccess(), c.hasValue) << c.name;
        if (c.hasValue) {
            EXPECT_EQ(value, c.value) << c.name;
        } else {
            EXPECT_EQ(err.GetErrorCode(), ZuCode::NotFound) << c.name;
            EXPECT_EQ(value, "untouched") << c.name;
        }
        // GetValueOrEmpty gives the value when one exists and "" otherwise, which matches
        // `c.value` in every case.
        EXPECT_EQ(args.GetValueOrEmpty(c.name), c.value) << c.name;
    }
    EXPECT_TRUE(args.IsFlagPresent("log"));
    EXPECT_TRUE(args.IsFlagPresent("last"));
    EXPECT_FALSE(args.IsFlagPresent("snaptape"));
    EXPECT_FALSE(args.IsFlagPresent("Log")); // exact case
    // The program path in the first slot is never taken as a flag.
    EXPECT_FALSE(args.IsFlagPresent("/usr/bin/prog"));
}

TEST(ProgramArgumentsTest, AsStringSplitsBackIntoTheSameArguments) {
    CProgramArguments args(std::vector<std::string>{"prog", "-dbpath", "/data/my db", "-meta", "", "-q", "say \"x\""});
    // The program name is dropped. Values with spaces and empty values are quoted, and embedded
    // quotes are escaped with a backslash.
    EXPECT_EQ(args.AsString(), "-dbpath \"/data/my db\" -meta \"\" -q \"say \\\"x\\\"\"");
    // Splitting the string again must give back every argument after the program name.
    std::vector<std::string> back = FXString::SplitArguments(args.AsString(), " ", 1);
    EXPECT_EQ(back, std::vector<std::string>(args.GetArgs().begin() + 1, args.GetArgs().end()));
}

// Three call levels build one error. Inner creates a Win32-kind error with code 1627 and a
// formatted message, Middle pushes only its location, and Outer pushes its location with text.
CZuError Inner() { return FXErrorUtil::ErrorWin32(FXLOC, 1627, "Failed to get the xml options [%d]", 7); }
CZuError Middle() { return Inner().Push(FXLOC); }
CZuError Outer() { return Middle().Push(FXLOC, "while checking job %lld", 42LL); }

TEST(ZuErrorTest, AsStringShowsCodeMessagesAndEveryLocation) {
    CZuError err = Outer();
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(static_cast<bool>(err));
    EXPECT_EQ(err.GetErrorCode(), 1627u);
    EXPECT_EQ(err.GetKind(), CZuError::Kind::Win32);
    EXPECT_EQ(err.GetMessage(), "Failed to get the xml options [7]");
    ASSERT_EQ(err.GetFrames().size(), 3u);
    std::string text = err.AsString();
    // `rfind(..., 0) == 0` checks a prefix: the code, a description in parentheses, the message,
    // then the innermost frame.
    EXPECT_EQ(text.rfind("error 1627 (function failed): Failed to get the xml options [7] [Inner ", 0), 0u) << text;
    size_t inner = text.find("[Inner ArgumentsAndErrorsTest.cpp:");
    size_t middle = text.find("[Middle ArgumentsAndErrorsTest.cpp:");
    size_t outer = text.find("while checking job 42 [Outer ArgumentsAndErrorsTest.cpp:");
    ASSERT_NE(inner, std::string::npos);
    ASSERT_NE(middle, std::string::npos);
    ASSERT_NE(outer, std::string::npos);
    // The frames are printed innermost first.
    EXPECT_LT(inner, middle);
    EXPECT_LT(middle, outer);
}

TEST(ZuErrorTest, SuccessAndErrno) {
    CZuError ok = CZuError::Success();
    // Pushing onto a success adds no frames and leaves it a success.
    ok.Push(FXLOC).Push(FXLOC, "ignored %d", 1);
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.GetErrorCode(), 0u);
    EXPECT_TRUE(ok.GetFrames().empty());
    EXPECT_EQ(ok.AsString(), "Success");

    CZuError err = FXErrorUtil::ErrorErrNo(FXLOC, ENOENT);
    EXPECT_EQ(err.GetKind(), CZuError::Kind::ErrNo);
    // An errno error has no message of its own; its text comes from the errno description.
    EXPECT_EQ(err.GetMessage(), "");
    EXPECT_NE(err.AsString().find("errno 2 (No such file or directory)"), std::string::npos);

    // Long messages are not cut.
    std::string longText(5000, 'm');
    EXPECT_EQ(FXErrorUtil::ErrorWin32(FXLOC, 22, "%s", longText.c_str()).GetMessage(), longText);
}

} // namespace

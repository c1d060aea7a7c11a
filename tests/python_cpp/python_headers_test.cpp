// The Python module's interpreter check and VektonError text, without an interpreter.
#include <gtest/gtest.h>

#include "../../python/src/error_message.h"
#include "../../python/src/interpreter_check.h"

namespace norvalis::python {
namespace {

// The table pins what interpreterMatches accepts when compiled for "3.12": the runtime string must
// begin with exactly "3.12" and the next character, if any, must not be a digit. So "3.120" and
// "3.129" fail while "3.12a1", "3.12/", "3.12:" and "3.12 (custom build)" pass. A leading space,
// the shorter "3.1", an empty string and "2.3.12" all fail.
TEST(InterpreterCheck, AcceptsOnlyTheCompiledMajorMinorVersion) {
  struct Case {
    const char* runtime;
    bool accepted;
  };
  const Case cases[] = {
      {"3.12.0", true},
      {"3.12.1 (main, May  9 2026, 07:35:25) [GCC 12.2.0]", true},
      {"3.12 (custom build)", true},
      {"3.12", true},
      {"3.12a1", true},
      {"3.11.9", false},
      {"3.13.1", false},
      {"3.120", false},
      {"3.129", false},
      {"3.12/", true},  // the characters on each side of the digits
      {"3.12:", true},
      {"3.1", false},
      {"3.", false},
      {"", false},
      {"2.3.12", false},
      {" 3.12.0", false},
  };
  for (const Case& c : cases) {
    // The runtime string is printed in quotes, so a failing empty or space-led case is still
    // readable in the output.
    EXPECT_EQ(interpreterMatches(c.runtime, "3.12"), c.accepted) << '"' << c.runtime << '"';
  }
}

TEST(InterpreterCheck, MismatchMessage) {
  // The message quotes the compiled version, then the whole runtime string unchanged, and ends
  // with a period.
  EXPECT_EQ(interpreterMismatchMessage("3.12", "3.11.7 (main) [GCC]"),
            "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
            "incompatible: 3.11.7 (main) [GCC].");
}

TEST(VektonErrorMessage, StatusNameAndDocumentationLine) {
  const std::string docLine = std::string("\nPlease visit ") + kDocumentationBase;
  struct Case {
    StatusCode code;
    std::string version;
    std::string message;
  };
  const Case cases[] = {
      {StatusCode::Model_NotLaunched, "v0.30.1",
       "Model_NotLaunched occurred." + docLine + "v0.30/doxygen/html_en/group__CPPAPI.html for more details."},
      {StatusCode::Driver_NotInitialized, "1.2.3.4",
       "Driver_NotInitialized occurred." + docLine + "1.2.3/doxygen/html_en/group__CPPAPI.html for more details."},
      {StatusCode::Model_NotAlive, ".", "Model_NotAlive occurred." + docLine +
                                            "/doxygen/html_en/group__CPPAPI.html for more details."},
      {StatusCode::Model_NotLaunched, "N/A", "Model_NotLaunched occurred."},
      {StatusCode::Model_NotLaunched, "v030", "Model_NotLaunched occurred."},
      {StatusCode::Model_NotLaunched, "", "Model_NotLaunched occurred."},
      {static_cast<StatusCode>(31), "v030", toString(static_cast<StatusCode>(31)) + " occurred."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorMessage(c.code, c.version), c.message) << c.version;
  }
  const std::string base = kDocumentationBase;
  EXPECT_EQ(base.back(), '/');
  EXPECT_EQ(base.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace norvalis::python

// Test main of the GUI test programs: the toolkit on a display of the program's own.
#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

#include <cstdio>

#include "gui_support.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  if (!gui_test::start_toolkit(argc, argv)) {
    std::fprintf(stderr, "cannot start the toolkit\n");
    return 1;
  }
  // A failed toolkit assertion fails the test instead of waiting in a box.
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "toolkit assertion " << cond << " in " << func << ": " << msg;
  });
  int status = RUN_ALL_TESTS();
  gui_test::stop_toolkit();
  return status;
}

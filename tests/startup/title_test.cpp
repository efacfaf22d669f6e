/*
 * Drives switch_title() and reads the outcome back from the task list entry of the running
 * process. The tests follow the order the code needs: put a known title in place, call prepare to
 * save it, then show any number of times, then restore. The saved title outlives a single call and
 * so a single test, which is why each test starts with its own put_title() and prepare.
 */
#include "startup/title.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "startup/task_list.h"

namespace voln {
namespace {

std::string current_title() {
  task_entry entry;
  // A fatal assertion cannot be used in a function that returns a value, so this one lets the
  // function go on.
  EXPECT_TRUE(task_query_entry(task_query_handle(0, getpid()), entry));
  return entry.title;
}

void put_title(const char* text) {
  task_handle handle = task_query_handle(0, getpid());
  task_entry entry;
  // The entry is read first so that the fields beside the title are written back unchanged.
  ASSERT_TRUE(task_query_entry(handle, entry));
  std::snprintf(entry.title, sizeof entry.title, "%s", text);
  ASSERT_TRUE(task_change_entry(handle, entry));
}

TEST(TaskList, OnlyThisProcessHasAnEntry) {
  // A handle of 0 means that there is no entry, and the two calls below must refuse it.
  EXPECT_EQ(task_query_handle(0, getpid() + 1), 0u);
  task_entry entry;
  EXPECT_FALSE(task_query_entry(0, entry));
  EXPECT_FALSE(task_change_entry(0, entry));
}

TEST(SwitchTitle, PrepareSetRestore) {
  put_title("shell prompt");
  switch_title(title_mode::prepare, {});
  EXPECT_EQ(current_title(), "shell prompt");  // preparing changes nothing
  switch_title(title_mode::show, "http://127.0.0.1/a.html");
  EXPECT_EQ(current_title(), "Voln [http://127.0.0.1/a.html]");
  switch_title(title_mode::show, "ftp://127.0.0.1/b");
  EXPECT_EQ(current_title(), "Voln [ftp://127.0.0.1/b]");
  switch_title(title_mode::restore, {});
  EXPECT_EQ(current_title(), "shell prompt");
}

TEST(SwitchTitle, OtherModesDoNothing) {
  put_title("before");
  switch_title(title_mode::prepare, {});
  for (int mode : {2, -2, 42}) {
    // A mode mistaken for show would put this URL into the title.
    switch_title(static_cast<title_mode>(mode), "http://127.0.0.1/");
    EXPECT_EQ(current_title(), "before") << mode;
  }
}

TEST(SwitchTitle, LongTextIsCutToTheField) {
  put_title("before");
  switch_title(title_mode::prepare, {});
  const std::string url = "http://127.0.0.1/" + std::string(200, 'x');
  switch_title(title_mode::show, url);
  const std::string title = current_title();
  EXPECT_EQ(title.size(), 63u);
  // "Voln [" takes 6 characters, so 57 of the URL remain: the 17 of its start and 40 of the 200
  // x's. The closing bracket is lost.
  EXPECT_EQ(title, ("Voln [" + url).substr(0, 63));
  // A title of exactly the field's size is kept whole.
  const std::string fits(63 - std::strlen("Voln []"), 'y');
  // "Voln []" has 7 characters, which leaves 56 for the text, and 7 + 56 = 63 just fits.
  switch_title(title_mode::show, fits);
  EXPECT_EQ(current_title(), "Voln [" + fits + "]");
  switch_title(title_mode::restore, {});
  EXPECT_EQ(current_title(), "before");
}

TEST(SwitchTitle, RestoresAFullLengthSavedTitle) {
  // The longest title that fits. Saving it must not cost the last character.
  const std::string old(63, 'o');
  put_title(old.c_str());
  switch_title(title_mode::prepare, {});
  switch_title(title_mode::show, "http://127.0.0.1/");
  switch_title(title_mode::restore, {});
  EXPECT_EQ(current_title(), old);
}

}  // namespace
}  // namespace voln

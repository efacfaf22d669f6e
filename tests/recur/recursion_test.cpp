/*
 * Runs the recursive walk and the link conversion against a site held in memory. The retrieve
 * callback logs each request and writes the body it finds to a scratch directory under host,
 * directory and file name; the walk is handed the saved start page and asks the callback for what
 * it decides to follow. Most tests go through walk(), which saves the start page, clears the
 * request logs, resets the recursion and then recurses. Tests that run several cases on one
 * fixture call recursion_cleanup before each. The conversion tests let convert_downloaded_links
 * rewrite the saved files after the walk and compare their text.
 */
#include "recur/recursion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/test_support.h"
#include "recur/convert.h"
#include "url/url.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

const std::string START = "http://127.0.0.1:80/a/b/start.html";

// Reads in binary mode so that line ends compare byte for byte. A file that cannot be opened reads
// as an empty string, which still fails a comparison with any expected text that is not empty.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A site behind the retrieve callback: each fetched URL is saved under the
// scratch directory by its path; pages not in `pages` answer as missing.
struct fake_site {
  testing::in_scratch_dir dir;
  std::map<std::string, std::string> pages;  // canonical URL -> body
  // Maps a requested canonical URL to the one it leads to. The callback follows a single step, so
  // the target has to be a key of pages itself.
  std::map<std::string, std::string> redirects;
  // URLs the server answers but whose file cannot be written: the client
  // reports the failure with the answer's flags still set.
  std::map<std::string, status_code> unwritable;
  // The requests in order, one entry per call, index for index with one_document and referers. A
  // request is logged before the page is looked up, so missing pages are listed too, and a
  // redirected one stands under the URL that was asked for.
  std::vector<std::string> fetched;
  std::vector<bool> one_document;  // whether each fetch was to stay one document
  std::vector<std::optional<std::string>> referers;

  std::string local_for(const parsed_url& u) {
    std::string name = (u.host + "/" + (u.dir.empty() ? "" : u.dir + "/") + (u.file.empty() ? "index.html" : u.file));
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    return name;
  }

  // The returned function keeps a pointer to this site, so the site has to outlive whatever holds
  // the function.
  retrieve_function callback() {
    return [this](const options&, run_state&, std::string_view url, const std::optional<std::string>& referer,
                  document_facts* facts, bool single, bool) {
      fetched.emplace_back(url);
      one_document.push_back(single);
      referers.push_back(referer);
      std::string current(url);
      if (auto r = redirects.find(current); r != redirects.end()) current = r->second;
      // Set before the lookup, so the caller learns where a redirection led even when that page is
      // missing.
      if (facts) facts->final_url = current;
      auto page = pages.find(current);
      if (page == pages.end()) return WRONG_CODE;
      parsed_url u;
      EXPECT_EQ(parseurl(current, u, false), URLOK);
      std::string name = local_for(u);
      auto failure = unwritable.find(current);
      // For an unwritable page just the write is left out. The facts below still give a local name
      // and ok, so the returned status alone tells the caller that nothing was saved.
      if (failure == unwritable.end()) std::ofstream(name, std::ios::binary) << page->second;
      if (facts) {
        facts->local = name;
        facts->ok = true;
        // Goes by the name, so a stylesheet or an image is not reported as HTML. The size check
        // keeps size() - 5 from wrapping around on a short name.
        facts->html = name.size() > 5 && name.substr(name.size() - 5) == ".html";
      }
      return failure == unwritable.end() ? RETRIEVAL_OK : failure->second;
    };
  }
};

class Recursion : public ::testing::Test {
 protected:
  // Default options ask for no verbose output; the log is told the same.
  Recursion() : state(site.callback()) {
    // run holds a plain pointer to state. Both belong to the fixture, and state is declared first,
    // so it is destroyed after run.
    run.recursion = &state;
    log_set_verbosity(verbosity::terse);
  }
  // The log level is not tied to the fixture, so it is set again here for whatever test comes next
  // in the process.
  ~Recursion() override { log_set_verbosity(verbosity::verbose); }

  // Saves the start page as if it had been fetched, then walks it.
  status_code walk(const std::string& html, const options& opt) {
    // Replaces any earlier start page, so one fixture can walk several different ones.
    site.pages[START] = html;
    document_facts facts;
    EXPECT_EQ(site.callback()(opt, run, START, std::nullopt, &facts, false, false), RETRIEVAL_OK);
    const std::optional<std::string>& local = facts.local;
    // The start page was requested through the same callback. Clearing the three logs leaves in
    // them just what the walk itself asks for, so START is not expected in any list.
    site.fetched.clear();
    site.referers.clear();
    site.one_document.clear();
    recursion_reset(run);
    // The callback sets the local name for any page it finds, and this one was stored a few lines
    // above. The default plan goes depth-first, which the expected orders below rely on.
    return recurse(opt, run, *local, START, crawl_plan{});
  }

  // Declared before state, whose constructor takes this site's callback. Members are destroyed in
  // reverse order, so the callback does not outlive the site.
  fake_site site;
  recursion_state state;
  run_state run;
};

// Each row puts one link on the start page, changes the options at most once, and names both the
// outcome and the debug line that gives the reason. The reason matters because a link could be
// refused by another rule than the one under test.
TEST_F(Recursion, AcceptanceRules) {
  struct rule_case {
    std::string link;
    std::function<void(options&)> set;
    bool loaded;
    std::string debug_line;
  };
  auto none = [](options&) {};
  const std::vector<rule_case> cases = {
      {"c.html", none, true, "I've decided to load it -> "},
      {"http://127.0.0.1:99999/x.html", none, false, "Yuck! A bad URL.\n"},
      {"start.html", none, false, "http://127.0.0.1:80/a/b/start.html already in list, so we don't load.\n"},
      {"ftp://127.0.0.1/x.html", none, false, "Uh, it is FTP but i'm not in the mood to follow FTP.\n"},
      {"ftp://127.0.0.1/x.html", [](options& o) { o.followftp = 1; }, true, "I've decided to load it -> "},
      {"/a/b/c.html", [](options& o) { o.relativeonly = 1; }, false,
       "It doesn't really look like a relative link.\n"},
      {"c.html", [](options& o) { o.relativeonly = 1; }, true, "I've decided to load it -> "},
      {"c.html", [](options& o) { o.excludedomains = {"0.0.1"}; }, false, "I don't like the smell of that domain.\n"},
      {"c.html", [](options& o) { o.domains = {"example.org"}; }, false, "I don't like the smell of that domain.\n"},
      {"/a/x.html", [](options& o) { o.noparent = 1; }, false,
       "Trying to escape parental guidance with no_parent on.\n"},
      {"c/d.html", [](options& o) { o.noparent = 1; }, true, "I've decided to load it -> "},
      {"sec/x.html", [](options& o) { o.excludedirectories = {"/a/b/sec"}; }, false,
       "http://127.0.0.1:80/a/b/sec/x.html (a/b/sec) is excluded/not-included.\n"},
      {"sec/x.html", [](options& o) { o.includedirectories = {"/a/b/sec"}; }, true, "I've decided to load it -> "},
      {"c.html", [](options& o) { o.includedirectories = {"/z"}; }, false,
       "http://127.0.0.1:80/a/b/c.html (a/b) is excluded/not-included.\n"},
      {"x.png", [](options& o) { o.accept = {"gif"}; }, false,
       "http://127.0.0.1:80/a/b/x.png (x.png) does not match acc/rej rules.\n"},
      {"x.gif", [](options& o) { o.reject = {"gif"}; }, false,
       "http://127.0.0.1:80/a/b/x.gif (x.gif) does not match acc/rej rules.\n"},
      {"x.gif", [](options& o) { o.accept = {"gif"}; }, true, "I've decided to load it -> "},
      {"http://127.0.0.2/x.html", none, false, "This is not the same hostname as the parent's.\n"},
      {"http://127.0.0.2/x.html", [](options& o) { o.spanhosts = 1; }, true, "I've decided to load it -> "},
      {"no/x.html", none, false, "Stuffing http://127.0.0.1:80/a/b/no/x.html because robots.txt forbids it.\n"},
      {"no/x.html", [](options& o) { o.robots = 0; }, true, "I've decided to load it -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    site.pages.clear();
    // Served in every row, as robots is on unless a row turns it off. Just the directory no is
    // forbidden, so the other rows are not affected.
    site.pages["http://127.0.0.1:80/robots.txt"] = "User-agent: *\nDisallow: /a/b/no\n";
    // Drops what the previous row left in the shared state, since most rows reuse the same few
    // URLs.
    recursion_cleanup(run);
    options opt;
    opt.recursive = 1;
    c.set(opt);
    // These pages hold no links, so nothing beyond the link under test can be followed and counted
    // as loaded.
    site.pages["http://127.0.0.1:80/a/b/c.html"] = "";
    site.pages["http://127.0.0.1:80/a/b/c/d.html"] = "";
    site.pages["http://127.0.0.1:80/a/b/sec/x.html"] = "";
    site.pages["http://127.0.0.1:80/a/b/x.gif"] = "GIF";
    site.pages["http://127.0.0.1:80/a/b/no/x.html"] = "";
    site.pages["http://127.0.0.2:80/x.html"] = "";
    site.pages["ftp://127.0.0.1:21/x.html"] = "";
    // Debug output is on just around the walk. The checks in between are EXPECTs, which do not
    // return early, so the line that turns it off is reached even when one fails.
    log_set_debug(true);
    test::log_capture log;
    EXPECT_EQ(walk("<a href=\"" + c.link + "\">", opt), RETRIEVAL_OK);
    log_set_debug(false);
    const std::string text = log.text();
    EXPECT_NE(text.find(c.debug_line), std::string::npos) << text;
    // A request for robots.txt does not count as loading the link. The start page cannot appear
    // here, because walk() cleared its entry.
    const bool loaded = std::any_of(site.fetched.begin(), site.fetched.end(), [](const std::string& u) {
      return u != "http://127.0.0.1:80/robots.txt";
    });
    EXPECT_EQ(loaded, c.loaded) << text;
  }
}

// reclevel counts link steps from the start page: 1 takes its own links, 2 also those of the pages
// they lead to, and 0 sets no limit.
TEST_F(Recursion, DepthLimitAndDepthFirstOrder) {
  // start -> p1 -> p2 -> p3, and start -> q; depth-first means q comes last.
  site.pages["http://127.0.0.1:80/a/b/p1.html"] = "<a href=p2.html>";
  site.pages["http://127.0.0.1:80/a/b/p2.html"] = "<a href=p3.html>";
  site.pages["http://127.0.0.1:80/a/b/p3.html"] = "";
  site.pages["http://127.0.0.1:80/a/b/q.html"] = "";
  const std::string start = "<a href=p1.html><a href=q.html>";
  struct depth_case {
    int reclevel;
    std::vector<std::string> fetched;
  };
  const std::string p = "http://127.0.0.1:80/a/b/";
  const std::vector<depth_case> cases = {
      {1, {p + "p1.html", p + "q.html"}},
      {2, {p + "p1.html", p + "p2.html", p + "q.html"}},
      {0, {p + "p1.html", p + "p2.html", p + "p3.html", p + "q.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reclevel);
    recursion_cleanup(run);
    options opt;
    opt.recursive = 1;
    // With robots on, a request for robots.txt could join the log and upset the exact comparison
    // of the fetched URLs.
    opt.robots = 0;
    opt.reclevel = c.reclevel;
    log_set_debug(true);
    test::log_capture log;
    EXPECT_EQ(walk(start, opt), RETRIEVAL_OK);
    log_set_debug(false);
    EXPECT_EQ(site.fetched, c.fetched);
    // With a limit of 1, p1.html is fetched at depth 1, and its link to p2.html would be depth 2,
    // which gives this message.
    if (c.reclevel == 1) {
      EXPECT_NE(log.text().find("Recursion depth 2 exceeded max. depth 1.\n"), std::string::npos);
    }
  }
}

// One crawl, two orders, on one worker: depth-first goes down a page's
// links before the next link of its parent, and a page fetched only for its
// links stays until the pages below it are fetched; breadth-first takes the
// pages as found, level by level, and removes such a page after its scan.
TEST_F(Recursion, OneCrawlTakesEitherOrder) {
  const std::string p = "http://127.0.0.1:80/a/b/";
  site.pages[p + "a.html"] = "<a href=a1.html><a href=b.html>";
  site.pages[p + "b.html"] = "<a href=b1.html>";
  site.pages[p + "a1.html"] = "<a href=b1.html>";
  site.pages[p + "b1.html"] = "";
  struct order_case {
    crawl_order order;
    std::vector<std::string> fetched;
    bool a_there_below;  // a.html still on disk while a1.html is fetched
  };
  // The start page links a and b, a links a1 and b, and both a1 and b link b1. Depth-first goes a,
  // a1, b1 and reaches b last; breadth-first finishes the level a, b before a1 and b1. Although b
  // and b1 are linked twice, each is fetched once.
  const std::vector<order_case> cases = {
      {crawl_order::depth_first, {p + "a.html", p + "a1.html", p + "b1.html", p + "b.html"}, true},
      {crawl_order::breadth_first, {p + "a.html", p + "b.html", p + "a1.html", p + "b1.html"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    recursion_cleanup(run);
    options opt;
    opt.recursive = 1;
    opt.robots = 0;
    // A rejected HTML page is still fetched for its links and removed later, and when that happens
    // is what differs between the orders. The pattern does not cover a1.html, b.html or b1.html.
    opt.reject = {"a.html"};
    site.pages[START] = "<a href=a.html><a href=b.html>";
    document_facts facts;
    // The start page is saved by hand here because walk() uses the default plan and would not take
    // the order under test.
    ASSERT_EQ(site.callback()(opt, run, START, std::nullopt, &facts, false, false), RETRIEVAL_OK);
    site.fetched.clear();
    // Stays empty if a1.html is not requested at all, which then fails the comparison instead of
    // passing for false.
    std::optional<bool> a_there;
    const retrieve_function fetch = site.callback();
    // Wraps the site's callback to look at the disk at the moment a1.html is requested, then
    // passes the call on. It refers to locals of this loop body, so state.retrieve has to be put
    // back before they go out of scope.
    state.retrieve = [&](const options& o, run_state& r, std::string_view url,
                         const std::optional<std::string>& ref, document_facts* f, bool one, bool css) {
      if (url == p + "a1.html") a_there = std::filesystem::exists("127.0.0.1/a/b/a.html");
      return fetch(o, r, url, ref, f, one, css);
    };
    recursion_reset(run);
    EXPECT_EQ(recurse(opt, run, *facts.local, START, crawl_plan{c.order, 1, nullptr}), RETRIEVAL_OK);
    EXPECT_EQ(site.fetched, c.fetched);
    EXPECT_EQ(a_there, c.a_there_below);
    // Whichever order is taken, the rejected page is gone by the end of the walk.
    EXPECT_FALSE(std::filesystem::exists("127.0.0.1/a/b/a.html"));
    state.retrieve = fetch;
  }
}

// Each page links just the next one, so the walk gets 100000 levels deep. A walk that called
// itself for each level would need a stack frame for each of them, so the pending pages have to be
// kept elsewhere.
TEST_F(Recursion, LongChainNeedsNoMachineStack) {
  const int pages = 100000;
  for (int i = 1; i <= pages; ++i)
    site.pages["http://127.0.0.1:80/a/b/p" + std::to_string(i) + ".html"] =
        i < pages ? "<a href=p" + std::to_string(i + 1) + ".html>" : "";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  // No depth limit, otherwise the chain would be cut short.
  opt.reclevel = 0;
  EXPECT_EQ(walk("<a href=p1.html>", opt), RETRIEVAL_OK);
  // Has to stop on a wrong count, since back() on an empty vector is undefined.
  ASSERT_EQ(site.fetched.size(), static_cast<std::size_t>(pages));
  EXPECT_EQ(site.fetched.back(), "http://127.0.0.1:80/a/b/p100000.html");
}

TEST_F(Recursion, FetchesOnceRefersAndKeepsFtpFlat) {
  site.pages["http://127.0.0.1:80/a/b/x.html"] = "<a href=y.html><a href=start.html><a href=x.html>";
  site.pages["http://127.0.0.1:80/a/b/y.html"] = "<a href=x.html>";
  site.pages["ftp://127.0.0.1:21/f.txt"] = "f";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.followftp = 1;
  EXPECT_EQ(walk("<a href=x.html><a href=y.html><a href=X.html><a href=ftp://127.0.0.1/f.txt>", opt), RETRIEVAL_OK);
  const std::string p = "http://127.0.0.1:80/a/b/";
  // x.html is fetched first and y.html from inside it, so the start page's own link to y.html is
  // already known, as are the links back to x.html and start.html. X.html is a page of its own
  // because letter case counts in a path. It is not on the site, but the request is logged all the
  // same.
  EXPECT_EQ(site.fetched, (std::vector<std::string>{p + "x.html", p + "y.html", p + "X.html", "ftp://127.0.0.1:21/f.txt"}));
  // Links go out with their page as referer; FTP without recursion.
  EXPECT_EQ(site.referers, (std::vector<std::optional<std::string>>{START, p + "x.html", START, START}));
  EXPECT_EQ(site.one_document, (std::vector<bool>{false, false, false, true}));
}

// Accepting just gif does not keep page.html from being fetched, because its links are needed to
// find the image. The filter decides which files stay on disk.
TEST_F(Recursion, RejectedHtmlIsScannedThenRemoved) {
  site.pages["http://127.0.0.1:80/a/b/page.html"] = "<img src=i.gif>";
  site.pages["http://127.0.0.1:80/a/b/i.gif"] = "GIF";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.verbose = 1;
  // The fixture set the log to terse, and the line about the removal is looked for below.
  log_set_verbosity(verbosity::verbose);
  opt.accept = {"gif"};
  test::log_capture log;
  EXPECT_EQ(walk("<a href=page.html>", opt), RETRIEVAL_OK);
  const std::string page = std::string("127.0.0.1/a/b/page.html");
  EXPECT_EQ(site.fetched.back(), "http://127.0.0.1:80/a/b/i.gif");
  EXPECT_FALSE(std::filesystem::exists(page));
  EXPECT_TRUE(std::filesystem::exists(std::string("127.0.0.1/a/b/i.gif")));
  EXPECT_NE(log.text().find("Removing " + page + " since it should be rejected.\n"), std::string::npos);
}

TEST_F(Recursion, PageAssetsPassTheDepthAndParentLimitsNotTheOtherRules) {
  const std::string h = "http://127.0.0.1:80/";
  // The two stylesheets import each other, so the walk ends only because a known URL is not
  // fetched again. Both also name z.gif, written once as /i/z.gif and once as ../i/z.gif.
  site.pages[h + "s/site.css"] = "@import \"more.css\"; p{background:url(/i/z.gif)} q{background:url(data:image/gif,x)}";
  site.pages[h + "s/more.css"] = "@import url(site.css); r{background:url(../i/z.gif)}";
  site.pages[h + "a/b/last.html"] = "<img src=/i/y.gif><link rel=stylesheet href=/s/site.css><a href=deeper.html>";
  site.pages[h + "a/b/deeper.html"] = "";
  for (const char* leaf : {"i/x.png", "i/y.gif", "i/z.gif"}) site.pages[h + leaf] = "GIF";
  const std::string start = "<link rel=stylesheet href=/s/site.css><img src=/i/x.png>"
                            "<img src=http://127.0.0.2/q.gif><a href=last.html>";
  struct asset_case {
    bool assets;
    std::set<std::string> fetched;
  };
  // The limit is depth 1 below /a/b. With assets on, more.css and y.gif come although they are two
  // steps away, and /s and /i are entered although they lie outside /a/b. deeper.html is an
  // ordinary link at depth 2 and stays out. With assets off, last.html alone passes both limits.
  const std::vector<asset_case> cases = {
      // The last level's assets and those above the start come; another
      // host, a rejected suffix and the level below do not; each comes once.
      {true, {h + "s/site.css", h + "s/more.css", h + "i/z.gif", h + "a/b/last.html", h + "i/y.gif"}},
      {false, {h + "a/b/last.html"}},
  };
  for (const asset_case& c : cases) {
    SCOPED_TRACE(c.assets);
    recursion_cleanup(run);
    options opt;
    opt.recursive = 1;
    opt.robots = 0;
    opt.reclevel = 1;
    opt.noparent = 1;
    opt.reject = {"png"};
    opt.assets = c.assets;
    EXPECT_EQ(walk(start, opt), RETRIEVAL_OK);
    // Compared as sets because the order does not matter here. A set would hide a repeated
    // request, so the next line compares the counts as well.
    EXPECT_EQ(std::set<std::string>(site.fetched.begin(), site.fetched.end()), c.fetched);
    EXPECT_EQ(site.fetched.size(), c.fetched.size());
  }
}

// The count of downloaded bytes is already past the quota, 11 against 10, when the walk begins. It
// has to stop before its first request and return the quota status. The start page is not
// affected, as walk() saves it through the callback directly.
TEST_F(Recursion, QuotaStopsTheWalk) {
  site.pages["http://127.0.0.1:80/a/b/x.html"] = "";
  site.pages["http://127.0.0.1:80/a/b/y.html"] = "";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.quota = 10;
  run.downloaded = 11;
  EXPECT_EQ(walk("<a href=x.html>", opt), QUOTA_EXCEEDED);
  EXPECT_TRUE(site.fetched.empty());
}

TEST_F(Recursion, ConvertsEachPageOnceAtTheEnd) {
  site.pages["http://127.0.0.1:80/a/b/x.html"] = "<a href=\"http://127.0.0.1/a/b/start.html\">";
  site.pages["http://127.0.0.1:80/a/b/plain.html"] = "<a href=\"rel.html\">";
  site.pages["http://127.0.0.1:80/c/y.gif"] = "GIF";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.convertlinks = 1;
  const std::string start = "<a href=\"http://127.0.0.1/a/b/x.html\"><img src=\"/c/y.gif#f\"><a href=/gone.html>"
                            "<a href=rel.html><a href=plain.html>";
  EXPECT_EQ(walk(start, opt), RETRIEVAL_OK);
  // The walk writes nothing; it keeps what it fetched from each page.
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/start.html")), start);
  // Pages are kept under their local file name. The key is checked before it is indexed, as
  // indexing a map with a missing key would add an empty entry.
  ASSERT_EQ(state.pages.count("127.0.0.1/a/b/start.html"), 1u);
  // Relative links too: a copy may be saved under another name than theirs.
  EXPECT_EQ(state.pages["127.0.0.1/a/b/start.html"].links.size(), 3u);
  // The three are x.html, y.gif and plain.html. gone.html and rel.html are not on the site, so
  // there is no copy to point at.
  struct stat plain_before {};
  ASSERT_EQ(::stat("127.0.0.1/a/b/plain.html", &plain_before), 0);

  convert_downloaded_links(opt, state);
  // The new links run from the directory of the page to the saved file: from a/b, two steps up and
  // down into c give ../../c/y.gif. The fragment #f is kept, and links to pages that were not
  // fetched stay as written.
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/start.html")),
            "<a href=\"x.html\"><img src=\"../../c/y.gif#f\"><a href=/gone.html><a href=rel.html><a href=plain.html>");
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/x.html")), "<a href=\"start.html\">");
  // A page with nothing to change is left as it is, not written again.
  struct stat plain_after {};
  ASSERT_EQ(::stat("127.0.0.1/a/b/plain.html", &plain_after), 0);
  // The inode tells a file that was left alone from one replaced by a new file of the same name.
  EXPECT_EQ(plain_after.st_ino, plain_before.st_ino);
  EXPECT_TRUE(state.pages.empty());
}

TEST_F(Recursion, ConvertedSiteMatchesItsReference) {
  // Links fetched from their own page, links to pages fetched from another,
  // a redirection, a base tag, a meta refresh, a page removed after its scan
  // and one local name saved under two URLs.
  const std::string p = "http://127.0.0.1:80/a/b/";
  site.pages[p + "x.html"] = "<a href=\"/a/b/late.html\">l</a> <a href=\"http://127.0.0.1/a/b/start.html\">s</a>";
  site.pages[p + "late.html"] =
      "<a href=\"/a/b/rm.html\">r</a><a href=\"/a/b/x.html#t\">x</a><a href=\"/c/\">c</a>";
  site.pages[p + "rm.html"] = "<a href=\"http://127.0.0.1/a/b/x.html\">x</a>";
  site.pages["http://127.0.0.1:80/c/y.gif"] = "GIF";
  site.pages["http://127.0.0.1:80/new.html"] = "<a href=\"/old.html\">o</a><a href=\"/a/b/x.html\">x</a>";
  // The copy is saved as new.html and no old.html exists, so links to either URL have to end at
  // new.html.
  site.redirects["http://127.0.0.1:80/old.html"] = "http://127.0.0.1:80/new.html";
  site.pages[p + "base.html"] = "<base href=\"http://127.0.0.1/c/\"><img src=\"y.gif\"><a href=\"/a/b/x.html\">x</a>";
  site.pages["http://127.0.0.1:80/c/"] = "<a href=\"/c/index.html\">i</a><a href=\"/new.html\">n</a>";
  site.pages["http://127.0.0.1:80/c/index.html"] = "<a href=\"/c/index.html\">i</a><a href=\"/new.html\">n</a>";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.convertlinks = 1;
  // rm.html is fetched from late.html, scanned and removed, so the link to it in late.html has no
  // copy to name and stays as written.
  opt.reject = {"rm.html"};
  EXPECT_EQ(walk("<html><a href=\"http://127.0.0.1/a/b/x.html\">x</a>\n<img src=\"/c/y.gif#f\">"
                 "<a href=/gone.html>g</a><a href=rel.html>r</a>\n<a href=\"http://127.0.0.1/old.html\">o</a>"
                 "<a href=\"http://127.0.0.1/a/b/x.html\">again</a><a href=\"base.html\">b</a>\n"
                 "<meta http-equiv=\"refresh\" content=\"0; URL=/a/b/late.html\"></html>\n",
                 opt),
            RETRIEVAL_OK);
  convert_downloaded_links(opt, state);
  // The expected text of each file left on disk, quotes and line breaks included. In the meta
  // refresh just the URL changes, and the delay before it stays.
  const std::map<std::string, std::string> reference = {
      {"127.0.0.1/a/b/start.html",
       "<html><a href=\"x.html\">x</a>\n<img src=\"../../c/y.gif#f\"><a href=/gone.html>g</a><a href=rel.html>r</a>\n"
       "<a href=\"../../new.html\">o</a><a href=\"x.html\">again</a><a href=\"base.html\">b</a>\n"
       "<meta http-equiv=\"refresh\" content=\"0; URL=late.html\"></html>\n"},
      {"127.0.0.1/a/b/x.html", "<a href=\"late.html\">l</a> <a href=\"start.html\">s</a>"},
      {"127.0.0.1/a/b/late.html",
       "<a href=\"/a/b/rm.html\">r</a><a href=\"x.html#t\">x</a><a href=\"../../c/index.html\">c</a>"},
      {"127.0.0.1/a/b/base.html", "<base href=\"http://127.0.0.1/c/\"><img src=\"y.gif\"><a href=\"x.html\">x</a>"},
      // A link to the redirection names the copy of what it led to.
      {"127.0.0.1/new.html", "<a href=\"new.html\">o</a><a href=\"a/b/x.html\">x</a>"},
      {"127.0.0.1/c/index.html", "<a href=\"index.html\">i</a><a href=\"../new.html\">n</a>"},
  };
  for (const auto& [name, text] : reference) EXPECT_EQ(read_file(name), text) << name;
  EXPECT_FALSE(std::filesystem::exists(std::string("127.0.0.1/a/b/rm.html")));
}

TEST_F(Recursion, PagesNotSavedOrRemovedAreNeitherLinkedNorConverted) {
  const std::string p = "http://127.0.0.1:80/a/b/";
  site.pages[p + "unwritable.html"] = "<a href=\"http://127.0.0.1/a/b/ok.html\">";
  // The site answers this request with ok set and a local name, but returns a failure and writes
  // no file.
  site.unwritable[p + "unwritable.html"] = FILE_OPEN_FAILED;
  site.pages[p + "rm.html"] = "<a href=\"http://127.0.0.1/a/b/ok.html\">";
  site.pages[p + "ok.html"] = "";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.convertlinks = 1;
  opt.reject = {"rm.html"};
  const std::string start = "<a href=\"http://127.0.0.1/a/b/unwritable.html\"><a href=\"http://127.0.0.1/a/b/rm.html\">"
                            "<a href=\"http://127.0.0.1/a/b/ok.html\">";
  // One page that could not be saved does not fail the walk as a whole.
  EXPECT_EQ(walk(start, opt), RETRIEVAL_OK);
  // Makes sure the walk removed the page, so that the file found there later is the one written
  // below.
  ASSERT_FALSE(std::filesystem::exists(std::string("127.0.0.1/a/b/rm.html")));
  // Whatever stands at those names by the end (a later save, a partial
  // file) is not the page the walk scanned: the final pass leaves it alone.
  const std::string other = "<a href=\"http://127.0.0.1/a/b/ok.html\">other";
  std::ofstream("127.0.0.1/a/b/rm.html", std::ios::binary) << other;
  std::ofstream("127.0.0.1/a/b/unwritable.html", std::ios::binary) << other;
  test::log_capture log;
  convert_downloaded_links(opt, state);
  // The two names are passed over without a message, not reported as errors.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/start.html")),
            "<a href=\"http://127.0.0.1/a/b/unwritable.html\"><a href=\"http://127.0.0.1/a/b/rm.html\">"
            "<a href=\"ok.html\">");
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/rm.html")), other);
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/unwritable.html")), other);
}

TEST_F(Recursion, ANewRecursionConvertsWhatTheLastOneFetched) {
  // The final pass sees only the last recursion's pages; those of an
  // earlier one get the links their own walk fetched, and no more.
  const std::string p = "http://127.0.0.1:80/a/b/";
  site.pages[p + "x.html"] = "<a href=\"http://127.0.0.1/a/b/y.html\">";
  site.pages[p + "y.html"] = "";
  site.pages[p + "second.html"] = "<a href=\"http://127.0.0.1/a/b/z.html\">";
  site.pages[p + "z.html"] = "";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.convertlinks = 1;
  // x.html is fetched first and leads to y.html, so y.html belongs to the links fetched from
  // x.html. The start page's own link to it comes too late to be fetched again.
  EXPECT_EQ(walk("<a href=\"http://127.0.0.1/a/b/x.html\"><a href=\"http://127.0.0.1/a/b/y.html\">", opt),
            RETRIEVAL_OK);
  // The second start page is fetched by hand because walk() would overwrite the first one, which
  // is still to be checked.
  document_facts facts;
  ASSERT_EQ(site.callback()(opt, run, p + "second.html", std::nullopt, &facts, false, false), RETRIEVAL_OK);
  recursion_reset(run);
  EXPECT_EQ(recurse(opt, run, *facts.local, p + "second.html", crawl_plan{}), RETRIEVAL_OK);
  // The earlier recursion's pages have been converted by the time the second one returns, before
  // the final pass runs. The link to y.html stays absolute here because it was fetched from
  // x.html, and it is changed there.
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/start.html")),
            "<a href=\"x.html\"><a href=\"http://127.0.0.1/a/b/y.html\">");
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/x.html")), "<a href=\"y.html\">");
  convert_downloaded_links(opt, state);
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/second.html")), "<a href=\"z.html\">");
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/start.html")),
            "<a href=\"x.html\"><a href=\"http://127.0.0.1/a/b/y.html\">");
}

TEST_F(Recursion, ANameSavedTwiceIsConvertedOnceFromWhatItLastHeld) {
  // /c/ and /c/index.html share one local name; the second save, with other
  // text, happens while the first page's walk is below it.
  site.pages["http://127.0.0.1:80/c/"] =
      "<a href=\"http://127.0.0.1/c/index.html\">self</a><a href=\"http://127.0.0.1/a/b/x.html\">x</a>";
  site.pages["http://127.0.0.1:80/c/index.html"] =
      "<p>a longer text, so that no position of the first one fits</p><a href=\"/a/b/x.html\">x</a>";
  site.pages["http://127.0.0.1:80/a/b/x.html"] = "";
  options opt;
  opt.recursive = 1;
  opt.robots = 0;
  opt.convertlinks = 1;
  opt.verbose = 1;
  // The count at the end relies on the line logged for a converted file, which needs the verbose
  // level.
  log_set_verbosity(verbosity::verbose);
  EXPECT_EQ(walk("<a href=\"http://127.0.0.1/c/\">c</a>", opt), RETRIEVAL_OK);
  // Starts after the walk, so that just the messages of the conversion are counted.
  test::log_capture log;
  convert_downloaded_links(opt, state);
  // The file holds the second save, so its link has to be changed at the position it has in that
  // text. From c/ the path to the page is ../a/b/x.html.
  EXPECT_EQ(read_file(std::string("127.0.0.1/c/index.html")),
            "<p>a longer text, so that no position of the first one fits</p><a href=\"../a/b/x.html\">x</a>");
  EXPECT_EQ(read_file(std::string("127.0.0.1/a/b/start.html")), "<a href=\"../../c/index.html\">c</a>");
  const std::string text = log.text();
  std::size_t count = 0;
  // Searching on from at + 1 steps past the match just found; starting from at would find it again
  // without end.
  for (std::size_t at = text.find("Converting 127.0.0.1/c/index.html"); at != std::string::npos;
       at = text.find("Converting 127.0.0.1/c/index.html", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << text;
}

}  // namespace
}  // namespace voln

/*
 * Runs whole retrievals against servers on the local machine, and checks the rules for retry
 * messages and for the number of workers. A typical test prepares the replies and the global
 * settings, calls retrieve or retrieve_list, and compares the status with what was left behind:
 * the document_facts, the totals in run, the requests received, the files and the log. Paths are
 * relative, so files are looked up in the current directory.
 */
#include "dispatch/dispatcher.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/loopback_server.h"
#include "retr/transfer.h"

namespace voln {
namespace {

using test::http_fixture;
using test::loopback_server;
using test::read_file;
using test::write_file;

class DispatcherTest : public http_fixture {};

// True for a directory as well, and false whenever stat fails, whatever the cause.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST_F(DispatcherTest, ReportRetryByVerbosityAndLimit) {
  struct retry_case {
    verbosity level;
    int try_number;
    int limit;
    const char* text;
  };
  // The last allowed try gives up, so 20 of 20 does and 1 of 20 does not. A limit of 0 means no
  // limit: try 5 of 0 still retries.
  const std::vector<retry_case> cases = {
      {verbosity::verbose, 1, 20, "Retrying.\n\n"}, {verbosity::verbose, 20, 20, "Giving up.\n\n"},
      {verbosity::verbose, 5, 0, "Retrying.\n\n"},  {verbosity::verbose, 1, 1, "Giving up.\n\n"},
      {verbosity::terse, 20, 20, ""},                {verbosity::quiet, 1, 20, ""},
  };
  // All rows write to one log, so their texts are joined and compared once; a silent row adds
  // nothing.
  std::string expected;
  for (const retry_case& c : cases) {
    log_set_verbosity(c.level);
    report_retry(c.try_number, c.limit);
    expected += c.text;
  }
  EXPECT_EQ(log_text(), expected);
}

TEST_F(DispatcherTest, ProxyTakesTheConnection) {
  // Nothing accepts connections on these ports, so every row ends in CONNECTION_REFUSED and the
  // port in the log tells which way was taken. The test relies on the two being different.
  const std::string proxy_port = std::to_string(test::refused_port());
  const std::string direct_port = std::to_string(test::refused_port());
  const std::string target = "http://127.0.0.1:" + direct_port + "/x";
  struct proxy_case {
    const char* name;
    int useproxy;
    std::vector<std::string> noproxy;
    std::string port;  // where the connection goes
  };
  // An entry in noproxy matches the end of the host: 0.0.1 exempts 127.0.0.1. With useproxy 0 the
  // configured proxy is ignored.
  const std::vector<proxy_case> cases = {
      {"proxied", 1, {}, proxy_port},
      {"exempt", 1, {"0.0.1"}, direct_port},
      {"not exempt", 1, {"other.example"}, proxy_port},
      {"proxies off", 0, {}, direct_port},
  };
  for (const proxy_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the log afresh, since text from an earlier row could otherwise satisfy the searches
    // below.
    log_finish();
    ASSERT_TRUE(log_open(log_path_.c_str(), false));
    settings.httpproxy = "127.0.0.1:" + proxy_port;
    settings.useproxy = c.useproxy;
    settings.noproxy = c.noproxy;
    document_facts facts;
    EXPECT_EQ(retrieve(settings, run, target, std::nullopt, &facts), CONNECTION_REFUSED);
    EXPECT_NE(log_text().find("Connecting to 127.0.0.1:" + c.port + "... \nConnection to 127.0.0.1:" + c.port +
                              " refused.\n"),
              std::string::npos)
        << log_text();
    // The log names the document's own URL even when the connection goes to the proxy.
    EXPECT_NE(log_text().find("--  " + target + "\n"), std::string::npos);
    // The local name is already known when the connection fails.
    EXPECT_EQ(facts.local, "x");
  }
}

TEST_F(DispatcherTest, UnusableProxyTextsAndUrls) {
  struct error_case {
    std::optional<std::string> proxy;
    std::string url;
    status_code status;
    std::string message;
  };
  // Ports 0 and 65536 lie just outside the valid range. Passwords are masked letter for letter in
  // messages, so pw shows as xx and secret as xxxxxx.
  const std::vector<error_case> cases = {
      {"ftp://p.example/", "http://t.example/", PROXY_ERROR, "Proxy ftp://p.example/: Must be HTTP.\n"},
      {"http://p.example:0/", "http://t.example/", PROXY_ERROR,
       "Proxy http://p.example:0/: Invalid port specification.\n"},
      {"http://u:pw@p.example:65536/", "http://t.example/", PROXY_ERROR,
       "Proxy http://u:xx@p.example:65536/: Invalid port specification.\n"},
      {std::nullopt, "gopher://t.example/", URL_UNKNOWN_SCHEME, "gopher://t.example/: Unknown/unsupported protocol.\n"},
      {std::nullopt, "http://u:secret@:80/", URL_BAD_HOST, "http://u:xxxxxx@:80/: Invalid host name.\n"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.url);
    log_finish();
    ASSERT_TRUE(log_open(log_path_.c_str(), false));
    settings.httpproxy = c.proxy;
    document_facts facts;
    // Old contents show that a failure this early still clears the facts; a caller reusing the
    // struct must not see the previous document.
    facts.local = "stale";
    facts.final_url = "stale";
    facts.ok = facts.html = true;
    EXPECT_EQ(retrieve(settings, run, c.url, std::nullopt, &facts), c.status);
    // Equality, not a search: these errors come before any connection is reported.
    EXPECT_EQ(log_text(), c.message);
    EXPECT_EQ(facts.local, std::nullopt);
    EXPECT_EQ(facts.final_url, std::nullopt);
    EXPECT_FALSE(facts.ok || facts.html);
  }
}

TEST_F(DispatcherTest, RefererIsSentWithoutUserPart) {
  loopback_server server({"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>"});
  document_facts facts;
  EXPECT_EQ(retrieve(settings, run, server.url("/page.html"), std::string("http://me:pw@ref.example:80/from.html"),
                     &facts),
            RETRIEVAL_OK);
  server.join();
  // The user and password are cut from the referring URL, while its port stays, even though 80 is
  // the default for http.
  EXPECT_NE(server.requests().at(0).find("\r\nReferer: http://ref.example:80/from.html\r\n"), std::string::npos)
      << server.requests().at(0);
  EXPECT_EQ(facts.local, "page.html");
  EXPECT_EQ(facts.final_url, server.url("/page.html"));
  EXPECT_TRUE(facts.ok && facts.html);
  EXPECT_EQ(run.numfiles, 1);
  // The body is the three bytes of <p>; headers are not counted.
  EXPECT_EQ(run.downloaded, 3);
}

TEST_F(DispatcherTest, RedirectionHandsBackTheFinalUrlAndDropsCredentials) {
  // Created before the first server, whose Location header needs this one's URL.
  loopback_server second({"HTTP/1.0 200 OK\r\n\r\nthere"});
  loopback_server first({"HTTP/1.0 302 Found\r\nLocation: " + second.url("/b") + "\r\n\r\n"});
  settings.httpuser = "u";
  settings.httppasswd = "p";
  document_facts facts;
  EXPECT_EQ(retrieve(settings, run, first.url("/a"), std::nullopt, &facts), RETRIEVAL_OK);
  first.join();
  second.join();
  EXPECT_NE(first.requests().at(0).find("Authorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_EQ(second.requests().at(0).find("Authorization"), std::string::npos);
  // Named after the final URL, not after /a, which was asked for.
  EXPECT_EQ(facts.local, "b");
  EXPECT_EQ(facts.final_url, second.url("/b"));
  EXPECT_EQ(read_file("b"), "there");
}

TEST_F(DispatcherTest, ListWorkersOnlyWhereOrderCannotMatter) {
  struct workers_case {
    int connections;
    bool recursive;
    bool output_document;
    std::size_t urls;
    std::size_t workers;
  };
  // The result is the smaller of connections and URLs, but at least 1: 8 connections for 3 URLs
  // give 3, and an empty list still gives 1. Recursion or a single output document forces 1.
  const std::vector<workers_case> cases = {
      {1, false, false, 5, 1}, {4, false, false, 5, 4}, {8, false, false, 3, 3}, {4, false, false, 1, 1},
      {4, false, false, 0, 1}, {4, true, false, 5, 1},  {4, false, true, 5, 1},
  };
  for (const workers_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.connections << " connections, " << c.urls << " URLs, recursive "
                                    << c.recursive << ", output document " << c.output_document);
    options opt;
    opt.connections = c.connections;
    opt.recursive = c.recursive;
    if (c.output_document) opt.outputdocument = "out";
    EXPECT_EQ(list_workers(opt, c.urls), c.workers);
  }
}

TEST_F(DispatcherTest, InputListStopsAtTheQuota) {
  loopback_server server({"HTTP/1.0 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'q'),
                          "HTTP/1.0 200 OK\r\n\r\nsecond"},
                         300);
  write_file("list", server.url("/one") + "\n" + server.url("/two") + "\n");
  // The first body, 1024 bytes, passes this limit but is kept whole. The quota stops the list
  // before the next URL, so the second reply is never asked for.
  settings.quota = 1000;
  settings.verbose = 0;
  log_set_verbosity(verbosity::terse);
  // Starts at a value no count can have, so that the check proves it was written.
  int count = -1;
  EXPECT_EQ(retrieve_list(settings, run, "list", false, count), QUOTA_EXCEEDED);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(run.downloaded, 1024);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(exists("one"));
  EXPECT_FALSE(exists("two"));
}

TEST_F(DispatcherTest, InputListDeletesAfterUse) {
  loopback_server server({"HTTP/1.0 200 OK\r\n\r\nfirst", "HTTP/1.0 404 Not Found\r\n\r\n"});
  // The list is searched as free text, and the full stop after the last URL is not taken as part
  // of it.
  write_file("list", "see " + server.url("/one") + " and " + server.url("/two") + ".\n");
  settings.deleteafter = 1;
  int count = -1;
  // One failed URL decides the status although the first succeeded, and it still counts towards
  // the 2.
  EXPECT_EQ(retrieve_list(settings, run, "list", false, count), WRONG_CODE);
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(exists("one"));
  EXPECT_NE(log_text().find("Removing one.\n"), std::string::npos);
}

TEST_F(DispatcherTest, EmptyInputList) {
  write_file("list", "no links here\n");
  int count = -1;
  // A list without links is a success, not an error.
  EXPECT_EQ(retrieve_list(settings, run, "list", false, count), RETRIEVAL_OK);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace voln

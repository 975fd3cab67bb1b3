// Packages read over HTTP, from servers the test starts on loopback ports: nginx (range
// requests), Python's http.server (ignores Range), a server with faults (test_server.py), one
// that answers as odd and hostile servers do (hostile_server.py) and a delaying proxy
// (delay_proxy.py). Every line of pkgpeek-scan on a URL must be its line on the
// local file, "path" aside; nginx's access log tells the requests and bytes. Skipped, with the
// reason, when nginx or the system's Python is missing; the packages that rpmbuild makes are
// left out when rpmbuild is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"
#include "kit/sanitizers.h"
#include "pkgpeek/remote.h"
#include "pkgpeek/rpm.h"
#include "scan/scan_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using scantest::runScan;
using scantest::ScanCall;
using scantest::splitLines;

const fs::path kSourceDir = PKGPEEK_SOURCE_DIR;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNginx = "/usr/sbin/nginx";

// A program started for the tests, ended with SIGTERM when the tests are done.
class ServerProcess {
 public:
  // Starts argv with its standard output and error in logPath.
  bool start(const std::vector<std::string>& argv, const fs::path& logPath) {
    log_ = logPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
  }
  // The port that the program printed as "port <n>", waiting up to ten seconds for it.
  int printedPort() const {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(log_);
      std::string word;
      int port = 0;
      if (in >> word >> port && word == "port") return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::string log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  pid_t pid_ = 0;
  fs::path log_;
};

// A loopback port that nothing listened on a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Waits up to ten seconds until something accepts connections on the port.
bool listening(int port) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string base(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// One request in nginx's access log (format "remote" below).
struct Request {
  std::string uri;
  int status;
  std::uint64_t bodyBytes;
  std::uint64_t connection;  // nginx's serial number of the connection
};

std::vector<Request> accessLog(const fs::path& path) {
  std::vector<Request> requests;
  std::ifstream in(path);
  Request request;
  while (in >> request.uri >> request.status >> request.bodyBytes >> request.connection) {
    requests.push_back(request);
  }
  return requests;
}

// The scan's line for a URL whose open failed with error.
std::string errorLine(const std::string& url, const std::string& error) {
  return R"({"error":"Could not open package file: )" + error + R"(","path":")" + url +
         R"(","result":null})";
}

class Remote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kNginx, X_OK) != 0) {
      skipReason_ = "nginx is not installed (Debian nginx-light)";
      return;
    }
    if (access(kPython, X_OK) != 0) {
      skipReason_ = "the system's Python (/usr/bin/python3) is not installed";
      return;
    }
    char pattern[] = "/tmp/pkgpeek-remote-XXXXXX";
    work_ = mkdtemp(pattern);
    root_ = work_ / "root";
    fs::create_directories(root_);
    // The corpus, and the packages rpmbuild makes beside it, under one root.
    fs::create_directory_symlink(fs::absolute(kSourceDir / "tests/data/packages"),
                                 root_ / "corpus");
    for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "tests/data/packages")) {
      if (entry.is_regular_file() && entry.path().extension() == ".rpm") {
        packages_.push_back(
            "corpus/" + fs::relative(entry.path(), kSourceDir / "tests/data/packages").string());
      }
    }
    std::sort(packages_.begin(), packages_.end());
    buildPackages();
    startServers();
  }

  static void buildPackages() {
    if (access("/usr/bin/rpmbuild", X_OK) != 0) return;  // the corpus alone, then
    const fs::path many = work_ / "many-files";
    fs::create_directories(many);
    for (int i = 0; i < 1200; ++i) {
      testkit::writeFile(
          (many / ("a-file-with-a-long-name-for-a-large-header-" + std::to_string(i) + ".txt"))
              .string(),
          std::to_string(i));
    }
    fs::create_directories(work_ / "empty");
    const std::string script = (kSourceDir / "tests/remote/make_package.sh").string();
    const std::string out = (root_ / "built").string();
    const std::string command = script + " " + out + " many-files " + many.string() + " && " +
                                script + " " + out + " big-payload " + (work_ / "empty").string() +
                                " 12 >/dev/null";
    ASSERT_EQ(std::system(("bash -c '" + command + "' >/dev/null").c_str()), 0);
    built_ = {"built/many-files-1.0-1.noarch.rpm", "built/big-payload-1.0-1.noarch.rpm"};
    packages_.insert(packages_.end(), built_.begin(), built_.end());
  }

  static void writeTlsCertificate() {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
        (work_ / "key.pem").string() + " -out " + (work_ / "cert.pem").string() +
        " >/dev/null 2>&1";
    tls_ = std::system(command.c_str()) == 0;
  }

  static void startServers() {
    writeTlsCertificate();
    nginxPort_ = freePort();
    tlsPort_ = freePort();
    const std::string w = work_.string();
    // Started by root, nginx's worker would run as nobody, who may not enter the checkout (a
    // fresh clone in a private temporary directory, say).
    std::string config = geteuid() == 0 ? "user root root;\n" : "";
    config += "daemon off;\nworker_processes 1;\npid " + w + "/nginx.pid;\n" + "error_log " + w +
              "/error.log;\nevents { worker_connections 1024; }\n" +
              "http {\n  log_format remote '$uri $status $body_bytes_sent $connection';\n" +
              "  access_log " + w + "/access.log remote;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      config += "  " + std::string(temp) + "_temp_path " + w + "/" + temp + ";\n";
    }
    config += "  server { listen 127.0.0.1:" + std::to_string(nginxPort_) + "; root " +
              root_.string() + "; }\n";
    if (tls_) {
      config += "  server { listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl; root " +
                root_.string() + "; ssl_certificate " + w + "/cert.pem; ssl_certificate_key " + w +
                "/key.pem; }\n";
    }
    config += "}\n";
    testkit::writeFile(w + "/nginx.conf", config);
    ASSERT_TRUE(nginx_.start({kNginx, "-c", w + "/nginx.conf", "-p", w}, work_ / "nginx.out"));
    ASSERT_TRUE(listening(nginxPort_)) << nginx_.log();

    const std::string scripts = (kSourceDir / "tests/remote").string();
    ASSERT_TRUE(faults_.start({kPython, scripts + "/test_server.py", root_.string()},
                              work_ / "faults.log"));
    faultPort_ = faults_.printedPort();
    ASSERT_NE(faultPort_, 0) << faults_.log();
    ASSERT_TRUE(
        proxy_.start({kPython, scripts + "/delay_proxy.py", std::to_string(nginxPort_), "10"},
                     work_ / "proxy.log"));
    proxyPort_ = proxy_.printedPort();
    ASSERT_NE(proxyPort_, 0) << proxy_.log();
    ASSERT_TRUE(hostile_.start({kPython, scripts + "/hostile_server.py", root_.string()},
                               work_ / "hostile.log"));
    hostilePort_ = hostile_.printedPort();
    ASSERT_NE(hostilePort_, 0) << hostile_.log();
  }

  static void TearDownTestSuite() {
    nginx_.stop();
    faults_.stop();
    proxy_.stop();
    hostile_.stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  // pkgpeek-scan's lines for the inputs, given in a list; run by the command `wrapper`, when
  // given, followed by the scan's path and arguments.
  static std::vector<std::string> scanLines(const std::vector<std::string>& inputs,
                                            std::vector<std::string> options = {},
                                            const std::vector<std::string>& wrapper = {}) {
    std::string list;
    for (const std::string& input : inputs) list += input + "\n";
    options.insert(options.end(), {"--no-progress", "-T", "-"});
    ScanCall call(options);
    if (!wrapper.empty()) {
      call.executable = wrapper[0];
      call.arguments.assign(wrapper.begin() + 1, wrapper.end());
      call.arguments.push_back(PKGPEEK_SCAN_BINARY);
      call.arguments.insert(call.arguments.end(), options.begin(), options.end());
    }
    call.standardInput = list;
    return splitLines(runScan(call).standardOutput);
  }

  // The most requests that the hostile server had in flight at once, of those whose path
  // starts with prefix.
  static int peakInFlight(const std::string& prefix) {
    std::istringstream log(hostile_.log());
    std::string line;
    int peak = 0;
    while (std::getline(log, line)) {
      std::istringstream fields(line);
      std::string path;
      std::string status;
      int inFlight = 0;
      if (fields >> path >> status >> inFlight && path.starts_with(prefix)) {
        peak = std::max(peak, inFlight);
      }
    }
    return peak;
  }

  // Checks that the scan of base + "/" + each package gives the local file's line, with the
  // URL as its path; the local files are scanned with the same options.
  static void expectLocalLines(const std::string& base, const std::vector<std::string>& packages,
                               std::vector<std::string> options = {},
                               const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> urls;
    for (const std::string& package : packages) urls.push_back(base + "/" + package);
    const std::vector<std::string> remote = scanLines(urls, options, wrapper);
    expectLocalLines(urls, packages, remote, options);
  }

  // Checks that remote, the lines of urls, are the lines of the local packages, scanned with
  // localOptions, with the URLs as their paths.
  static void expectLocalLines(const std::vector<std::string>& urls,
                               const std::vector<std::string>& packages,
                               const std::vector<std::string>& remote,
                               const std::vector<std::string>& localOptions = {}) {
    std::vector<std::string> paths;
    for (const std::string& package : packages) paths.push_back((root_ / package).string());
    const std::vector<std::string> local = scanLines(paths, localOptions);
    ASSERT_EQ(remote.size(), packages.size());
    ASSERT_EQ(local.size(), packages.size());
    for (std::size_t i = 0; i < packages.size(); ++i) {
      std::string expected = local[i];
      const std::string localPath = "\"path\":\"" + paths[i] + "\"";
      const std::size_t at = expected.find(localPath);
      ASSERT_NE(at, std::string::npos) << expected;
      expected.replace(at, localPath.size(), "\"path\":\"" + urls[i] + "\"");
      EXPECT_EQ(remote[i], expected) << packages[i];
    }
  }

  // A package under root_ whose header sections hold `mebibytes` MiB (one binary entry of a
  // tag that nothing reads, in each section) and whose line is short, and `links` more names
  // of it; the package's name and theirs, made once.
  static std::vector<std::string> largeHeaderPackage(std::size_t mebibytes, int links) {
    const std::string name = "large/" + std::to_string(mebibytes) + "-mib";
    if (!fs::exists(root_ / (name + ".rpm"))) {
      constexpr std::uint32_t kUnreadTag = 9999;
      const std::size_t bytes = mebibytes << 20;
      testkit::PackageBuilder package;
      package.signature().addBytes(static_cast<testkit::SignatureTag>(kUnreadTag),
                                   testkit::DataType::kBin, testkit::Bytes(bytes / 2, 0x5a));
      package.header()
          .addString(testkit::Tag::kName, "large-header")
          .addString(testkit::Tag::kVersion, "1.0")
          .addBytes(static_cast<testkit::Tag>(kUnreadTag), testkit::DataType::kBin,
                    testkit::Bytes(bytes - bytes / 2, 0xa5));
      fs::create_directories(root_ / "large");
      EXPECT_TRUE(testkit::writeFile((root_ / (name + ".rpm")).string(), package.build()));
    }
    std::vector<std::string> names = {name + ".rpm"};
    for (int i = 0; i < links; ++i) {
      names.push_back(name + "-" + std::to_string(i) + ".rpm");
      if (!fs::exists(root_ / names.back())) {
        fs::create_hard_link(root_ / names.front(), root_ / names.back());
      }
    }
    return names;
  }

  static inline std::string skipReason_;
  static inline fs::path work_;
  static inline fs::path root_;
  static inline std::vector<std::string> packages_;
  static inline std::vector<std::string> built_;
  static inline bool tls_ = false;
  static inline ServerProcess nginx_;
  static inline ServerProcess faults_;
  static inline ServerProcess proxy_;
  static inline ServerProcess hostile_;
  static inline int nginxPort_ = 0;
  static inline int tlsPort_ = 0;
  static inline int faultPort_ = 0;
  static inline int proxyPort_ = 0;
  static inline int hostilePort_ = 0;
};

TEST_F(Remote, RangeRequestsGiveTheLocalLinesWithTwoRequestsAtMost) {
  fs::resize_file(work_ / "access.log", 0);
  expectLocalLines(base(nginxPort_), packages_);
  std::map<std::string, std::vector<Request>> byPackage;
  std::set<std::uint64_t> connections;
  for (const Request& request : accessLog(work_ / "access.log")) {
    byPackage[request.uri].push_back(request);
    connections.insert(request.connection);
  }
  // Connections are kept for the next request: no more than the transfers at once.
  EXPECT_LE(connections.size(), 16U);
  for (const std::string& package : packages_) {
    const auto& requests = byPackage["/" + package];
    EXPECT_TRUE(requests.size() == 1 || requests.size() == 2) << package;
  }
  if (built_.empty()) return;
  // A header past the first range: one more request, for exactly the rest.
  const auto& many = byPackage["/" + built_[0]];
  ASSERT_EQ(many.size(), 2U);
  EXPECT_EQ(many[0].bodyBytes, pkgpeek::remote::kFirstRangeBytes);
  EXPECT_EQ(many[1].status, 206);
  // A large payload: the first range alone, a sliver of the file.
  const auto& big = byPackage["/" + built_[1]];
  ASSERT_EQ(big.size(), 1U);
  EXPECT_LT(big[0].bodyBytes * 100, fs::file_size(root_ / built_[1]));
}

TEST_F(Remote, CheckedLinesAreTheLocalFilesCheckedLines) {
  expectLocalLines(base(nginxPort_), packages_, {"--check"});
}

TEST_F(Remote, ManyTransfersThroughLatencyKeepInputOrder) {
  std::vector<std::string> some(
      packages_.begin(), packages_.begin() + std::min<std::ptrdiff_t>(150, packages_.size()));
  expectLocalLines(base(proxyPort_), some, {"--connections=24"});
}

TEST_F(Remote, AServerIgnoringRangeIsReadUntilTheHeaderEnds) {
  std::vector<std::string> some(packages_.begin(),
                                packages_.begin() + std::min<std::ptrdiff_t>(60, packages_.size()));
  some.insert(some.end(), built_.begin(), built_.end());
  expectLocalLines(base(faultPort_), some);
  if (built_.empty()) return;
  // The transfer of the large payload was cut: its body was not all written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(faults_.log().find("/" + built_[1] + " 200 "), std::string::npos);
  EXPECT_EQ(faults_.log().find("/" + built_[1] + " 200 " +
                               std::to_string(fs::file_size(root_ / built_[1])) + " complete"),
            std::string::npos);
}

// The reader of the output goes away after the first line, while the second URL's server
// stalls for half a minute: the scan ends at once, as a closed pipe ends a filter.
TEST_F(Remote, AClosedOutputStopsTheTransfersAtOnce) {
  const std::string command =
      std::string("bash -c 'set -o pipefail; ") + PKGPEEK_SCAN_BINARY + " --no-progress " +
      base(nginxPort_) + "/" + packages_[0] + " " + base(faultPort_) + "/stall/" + packages_[0] +
      " | head -n 1 >/dev/null; echo $? >" + (work_ / "status").string() + "'";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::ifstream status(work_ / "status");
  std::string code;
  status >> code;
  EXPECT_EQ(code, "141");  // 128 + SIGPIPE
}

TEST_F(Remote, FailuresGiveErrorLinesWithTheirTexts) {
  const std::string faults = base(faultPort_);
  const std::string hostile = base(hostilePort_);
  const std::string first = packages_[0];
  struct Case {
    const char* name;
    std::string url;
    std::string shown;  // the URL in the line
    std::string error;  // empty: the local file's line
  };
  const std::string closedPort = base(freePort());
  std::vector<Case> cases = {
      {"not found", faults + "/status/404/x.rpm", "", "HTTP status 404"},
      {"a server error, retried", faults + "/status/500/x.rpm", "", "HTTP status 500"},
      {"a server error once, then the file", faults + "/flaky/" + first, "", ""},
      {"the connection closed within the header", faults + "/cut/" + first, "",
       "the body ended before the length announced"},
      {"a server that stalls", faults + "/stall/" + first, "", "timed out"},
      {"nothing listens", closedPort + "/x.rpm", "", "cannot connect to the server"},
      {"a host name that resolves to nothing", "http://pkgpeek-test.invalid/x.rpm", "",
       "cannot resolve the host name"},
      {"user and password",
       "http://user:secret@127.0.0.1:" + std::to_string(faultPort_) + "/status/404/x.rpm",
       faults + "/status/404/x.rpm", "HTTP status 404"},
      // A password whose "/", "?" or "#" was not encoded ends the authority early.
      {"a password with a slash", "http://user:sec/ret@127.0.0.1:9/x.rpm",
       "http://127.0.0.1:9/x.rpm", "not a valid URL"},
      {"a password with a question mark", "http://user:secret?x@127.0.0.1:9/x.rpm",
       "http://127.0.0.1:9/x.rpm", "not a valid URL"},
      {"a password with a hash", "http://user:se#cret@127.0.0.1:9/x.rpm",
       "http://127.0.0.1:9/x.rpm", "not a valid URL"},
      {"an SSH server's greeting", hostile + "/banner", "", "the server's answer is not HTTP"},
      {"a bare 100 status, then no status line", hostile + "/continue", "",
       "the server's answer is not HTTP"},
      {"a redirect to another scheme", hostile + "/redirect?ftp://127.0.0.1:9/x.rpm", "",
       "not an http or https URL"},
  };
  if (tls_) {
    cases.push_back({"a certificate that no authority signed",
                     "https://127.0.0.1:" + std::to_string(tlsPort_) + "/" + first, "",
                     "TLS: the server's certificate cannot be verified"});
  }
  std::vector<std::string> urls;
  for (const Case& c : cases) urls.push_back(c.url);
  const std::vector<std::string> lines = scanLines(urls, {"--timeout=3"});
  const std::vector<std::string> local = scanLines({(root_ / first).string()});
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string shown = c.shown.empty() ? c.url : c.shown;
    if (c.error.empty()) {
      EXPECT_EQ(lines[i].substr(lines[i].find("\"result\"")),
                local[0].substr(local[0].find("\"result\"")));
    } else {
      EXPECT_EQ(lines[i], errorLine(shown, "fetch " + shown + ": " + c.error));
    }
    for (const char* secret : {"secret", "sec/ret", "se#cret"}) {
      EXPECT_EQ(lines[i].find(secret), std::string::npos) << secret;
    }
  }
  // The 500 was asked for four times: the first attempt and three retries.
  const std::string log = faults_.log();
  std::size_t attempts = 0;
  for (std::size_t at = log.find("/status/500/x.rpm 500"); at != std::string::npos;
       at = log.find("/status/500/x.rpm 500", at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 4U);
}

// Stray bytes after a body on a kept connection: the next request on it reads them first.
TEST_F(Remote, StrayBytesOnAKeptConnectionAreNoHttpAnswer) {
  const std::string first = packages_[0];
  const std::string url = base(hostilePort_) + "/extra/" + first;
  const std::vector<std::string> lines = scanLines({url, url + "?again"}, {"--connections=1"});
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with(R"({"error":null,)")) << lines[0];
  EXPECT_EQ(lines[1],
            errorLine(url + "?again", "fetch " + url + "?again: the server's answer is not HTTP"));
}

// A server that closes each connection, or ignores Range (its answer is then cut), still
// gets --connections transfers at once: nothing waits for a connection that it might share.
TEST_F(Remote, ServersThatCloseConnectionsGetManyTransfersAtOnce) {
  std::vector<std::string> some(packages_.begin(),
                                packages_.begin() + std::min<std::ptrdiff_t>(32, packages_.size()));
  for (const std::string kind : {"close", "norange"}) {
    SCOPED_TRACE(kind);
    const std::string prefix = "/" + kind + "/200/";
    expectLocalLines(base(hostilePort_) + prefix.substr(0, prefix.size() - 1), some);
    EXPECT_GE(peakInFlight(prefix), 8);
  }
}

// --timeout counts from a URL's first request: URLs waiting for the one connection are read,
// however long they wait.
TEST_F(Remote, TheTimeOutRunsFromTheFirstRequest) {
  std::vector<std::string> some(packages_.begin(),
                                packages_.begin() + std::min<std::ptrdiff_t>(8, packages_.size()));
  expectLocalLines(base(hostilePort_) + "/slow/300", some,
                   {"-j1", "--connections=1", "--timeout=1"});
}

// A range answered with less than asked: the rest is asked for, up to the file's length.
TEST_F(Remote, AShortRangeIsFollowedByTheRest) {
  std::vector<std::string> large;
  for (const std::string& package : packages_) {
    if (fs::file_size(root_ / package) > 3 * pkgpeek::remote::kFirstRangeBytes / 2) {
      large.push_back(package);
    }
    if (large.size() == 2) break;
  }
  ASSERT_FALSE(large.empty());
  expectLocalLines(base(hostilePort_) + "/short", large);
}

// A file replaced between its two range requests is read again from its start, whether the
// server honours If-Range (200 and the new file) or not (206 with the new file's ETag, or
// Last-Modified, or only its length); one that changes at every request is not read.
TEST_F(Remote, AFileReplacedBetweenRangesIsReadAgain) {
  // Two packages whose headers run past the first range.
  std::vector<std::string> twoRanges;
  for (const std::string& package : packages_) {
    std::ifstream in(root_ / package, std::ios::binary);
    std::vector<std::uint8_t> prefix(pkgpeek::remote::kFirstRangeBytes);
    in.read(reinterpret_cast<char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    if (in && pkgpeek::rpm::openPackage((root_ / package).string()).has_value() &&
        !pkgpeek::rpm::openPackage(prefix, "prefix").has_value()) {
      twoRanges.push_back(package);
    }
    if (twoRanges.size() == 2) break;
  }
  ASSERT_EQ(twoRanges.size(), 2U);
  const std::string pair = twoRanges[0] + "~" + twoRanges[1];
  const std::string newLine = scanLines({(root_ / twoRanges[1]).string()})[0];
  const std::string result = newLine.substr(newLine.find("\"result\""));
  for (const std::string mode : {"honour", "ignore", "ignore-date", "ignore-length"}) {
    SCOPED_TRACE(mode);
    const std::vector<std::string> lines =
        scanLines({base(hostilePort_) + "/changing/" + mode + "/" + pair});
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].substr(lines[0].find("\"result\"")), result);
  }
  const std::string flip = base(hostilePort_) + "/changing/flip/" + pair;
  EXPECT_EQ(scanLines({flip}),
            std::vector<std::string>{
                errorLine(flip, "fetch " + flip + ": the file changed while it was read")});
}

// With fewer descriptors than --connections asks for, the connections fit the descriptors
// and every URL is read.
TEST_F(Remote, ConnectionsFitTheDescriptorLimit) {
  std::vector<std::string> many;
  while (many.size() < 300) many.push_back(packages_[many.size() % packages_.size()]);
  expectLocalLines(base(nginxPort_), many, {"--connections=1024"},
                   {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
}

// A redirect from https to http is refused before anything is sent in clear; one that stays
// on https is followed. The scan runs in a mount namespace of its own in which the system's
// certificate bundle is the test server's certificate, so that its TLS is verified.
TEST_F(Remote, ARedirectFromHttpsToHttpIsRefused) {
  constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  if (geteuid() != 0 || access(kBundle, R_OK) != 0 ||
      std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root, " << kBundle << " and a mount namespace (unshare -m)";
  }
  const std::string cert = (work_ / "redirect-cert.pem").string();
  const std::string key = (work_ / "redirect-key.pem").string();
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   key + " -out " + cert + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    GTEST_SKIP() << "openssl cannot make a certificate";
  }
  ServerProcess tls;
  ASSERT_TRUE(tls.start({kPython, (kSourceDir / "tests/remote/hostile_server.py").string(),
                         root_.string(), cert, key},
                        work_ / "hostile-tls.log"));
  const int tlsPort = tls.printedPort();
  ASSERT_NE(tlsPort, 0) << tls.log();
  const std::string first = packages_[0];
  const std::string secure = "https://127.0.0.1:" + std::to_string(tlsPort);
  const std::string toHttp = secure + "/redirect?" + base(hostilePort_) + "/slow/0/" + first;
  const std::string toHttps = secure + "/redirect?" + secure + "/slow/0/" + first;
  const std::vector<std::string> wrapper = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "mount --bind " + cert + " " + kBundle + " && exec \"$0\" \"$@\""};
  const std::vector<std::string> lines = scanLines({toHttp, toHttps}, {}, wrapper);
  tls.stop();
  const std::string local = scanLines({(root_ / first).string()})[0];
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            errorLine(toHttp, "fetch " + toHttp + ": refused a redirect from https to http"));
  EXPECT_EQ(lines[1].substr(lines[1].find("\"result\"")), local.substr(local.find("\"result\"")));
  EXPECT_EQ(hostile_.log().find("/slow/0/" + first), std::string::npos);
}

// Many URLs of a large header behind one slow URL: a transfer asks the scan's budget for its
// bytes before it holds them and waits, holding little, while they do not fit, so the scan's
// peak memory stays near the budget (8 MiB) instead of growing with the URLs: from a server
// that honours Range, whose requests wait, and from one that sends whole files, whose answers
// are paused. The peak is the scan's largest resident set, as the kernel counts it for the
// wrapper's child.
TEST_F(Remote, ManyLargeHeadersBehindASlowUrlStayNearTheBudget) {
  const std::vector<std::string> large = largeHeaderPackage(4, 24);
  const std::vector<std::string> packages(large.begin() + 1, large.end());
  const std::vector<std::string> peakOfChild = {
      "-c",
      "import resource, subprocess, sys\n"
      "code = subprocess.call(sys.argv[1:])\n"
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n"
      "sys.exit(code)\n"};
  const struct {
    const char* name;
    std::string base;
  } servers[] = {{"ranges", base(nginxPort_)}, {"whole files", base(faultPort_)}};
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    // First a URL answered after two seconds, whose line the others wait for.
    std::vector<std::string> inputs = {packages_[0]};
    std::vector<std::string> urls = {base(hostilePort_) + "/slow/2000/" + packages_[0]};
    std::string list = urls[0] + "\n";
    for (const std::string& package : packages) {
      inputs.push_back(package);
      urls.push_back(server.base + "/" + package);
      list += urls.back() + "\n";
    }
    ScanCall call(peakOfChild);
    call.executable = kPython;
    call.arguments.insert(call.arguments.end(), {PKGPEEK_SCAN_BINARY, "--no-progress", "-T", "-"});
    call.standardInput = list;
    const scantest::ScanResult result = runScan(call);
    expectLocalLines(urls, inputs, splitLines(result.standardOutput));
    // Without the budget the first wave alone, 16 transfers of 4 MiB, holds 64 MiB. (The
    // address sanitizer keeps freed memory in quarantine for a while: no bound holds there.)
    const long peakKiB = std::atol(result.standardError.c_str());
    EXPECT_GT(peakKiB, 0) << result.standardError;
#ifndef PKGPEEK_UNDER_ASAN
    EXPECT_LT(peakKiB, 48 << 10);
#endif
  }
}

// Under `ulimit -v 300000`, URLs of a 62 MiB header give the normal document, as the local
// file does: only the transfer of the input next in line may hold a header that large, and it
// holds it once.
TEST_F(Remote, AHeaderThatFitsAloneIsReadUnderATightAddressSpaceLimit) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  const std::vector<std::string> large = largeHeaderPackage(62, 6);
  const std::vector<std::string> packages(large.begin() + 1, large.end());
  for (const char* connections : {"--connections=16", "--connections=1"}) {
    SCOPED_TRACE(connections);
    expectLocalLines(base(nginxPort_), packages, {connections},
                     {"/bin/sh", "-c", "ulimit -v 300000 && exec \"$0\" \"$@\""});
  }
}

// A session asks its allowance before a transfer holds memory: a transfer refused is held
// back, and so are those added after it, until a later run() is granted what it asks; every
// byte granted is given back when the outcome is handed over, but those of a Package, which
// are the owner's to give back.
TEST_F(Remote, ASessionAsksItsAllowanceForEveryByte) {
  const std::string package = largeHeaderPackage(4, 0)[0];
  const std::string large = base(nginxPort_) + "/" + package;
  struct Ledger final : pkgpeek::remote::Session::Allowance {
    bool grant(std::uint64_t token, std::size_t bytes) override {
      if (token == 1 && refuseOne) return false;
      held[token] += bytes;
      return true;
    }
    void release(std::uint64_t token, std::size_t bytes) override {
      EXPECT_GE(held[token], bytes);
      held[token] -= bytes;
    }
    std::map<std::uint64_t, std::size_t> held;
    bool refuseOne = true;
  } ledger;
  struct Outcomes final : pkgpeek::remote::Session::Receiver {
    void receive(std::uint64_t token,
                 pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::remote::Error> outcome) override {
      packages.emplace(token, outcome.has_value());
    }
    std::map<std::uint64_t, bool> packages;  // whether it opened
  } outcomes;
  pkgpeek::remote::Session session({}, ledger);
  session.add(large, 0);
  session.add(large, 1);
  session.add(base(nginxPort_) + "/missing.rpm", 2);
  const auto runUntil = [&](std::size_t count) {
    for (int i = 0; i < 600 && outcomes.packages.size() < count; ++i) {
      session.run(std::chrono::milliseconds(100), outcomes);
    }
  };
  runUntil(1);
  ASSERT_EQ(outcomes.packages, (std::map<std::uint64_t, bool>{{0, true}}));
  EXPECT_EQ(ledger.held[1], 0U);
  // The Package's bytes: the header, which is the whole file here.
  EXPECT_EQ(ledger.held[0], fs::file_size(root_ / package));
  ledger.refuseOne = false;
  runUntil(3);
  EXPECT_EQ(outcomes.packages, (std::map<std::uint64_t, bool>{{0, true}, {1, true}, {2, false}}));
  EXPECT_EQ(ledger.held[1], ledger.held[0]);
  EXPECT_EQ(ledger.held[2], 0U);
}

// Once a package's bytes are in, the copy that its open makes is asked for too: refused, the
// package is not opened and its outcome waits, holding its bytes, until a later run() is
// granted the copy; the copy's bytes stay granted after the outcome, as the Package's.
TEST_F(Remote, APackageWaitsForItsShareBeforeItIsOpened) {
  const std::string package = largeHeaderPackage(4, 0)[0];
  const std::size_t size = fs::file_size(root_ / package);
  struct Capped final : pkgpeek::remote::Session::Allowance {
    bool grant(std::uint64_t, std::size_t bytes) override {
      if (held + bytes > cap) {
        ++refusals;
        return false;
      }
      held += bytes;
      return true;
    }
    void release(std::uint64_t, std::size_t bytes) override { held -= bytes; }
    std::size_t cap = 0;
    std::size_t held = 0;
    int refusals = 0;
  } allowance;
  struct Outcome final : pkgpeek::remote::Session::Receiver {
    void receive(std::uint64_t,
                 pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::remote::Error> outcome) override {
      opened = outcome.has_value();
    }
    std::optional<bool> opened;
  } outcome;
  allowance.cap = size;  // the fetched bytes (the header is the whole file), not the copy
  pkgpeek::remote::Session session({}, allowance);
  session.add(base(nginxPort_) + "/" + package, 0);
  for (int i = 0; i < 600 && allowance.refusals < 2 && !outcome.opened; ++i) {
    session.run(std::chrono::milliseconds(100), outcome);
  }
  EXPECT_EQ(outcome.opened, std::nullopt);
  EXPECT_EQ(allowance.held, size);
  allowance.cap = 2 * size;
  for (int i = 0; i < 600 && !outcome.opened; ++i) {
    session.run(std::chrono::milliseconds(100), outcome);
  }
  EXPECT_EQ(outcome.opened, true);
  EXPECT_EQ(allowance.held, size);
}

// While a token's outcome is received, the session tells its file's length as the server
// told it: a Content-Range total (one range, or several short ones), a whole file's length
// from a server that ignores Range; 0 when it told none, or for a failure without a file.
TEST_F(Remote, ASessionTellsTheFileSizeTheServerTold) {
  const std::string first = packages_[0];
  const std::uint64_t size = fs::file_size(root_ / first);
  const struct {
    std::string url;
    std::uint64_t told;
  } cases[] = {
      {base(nginxPort_) + "/" + first, size},
      {base(hostilePort_) + "/short/" + first, size},
      {base(hostilePort_) + "/norange/0/" + first, size},
      {base(hostilePort_) + "/untold/" + first, 0},
      {base(nginxPort_) + "/missing.rpm", 0},
  };
  struct Sizes final : pkgpeek::remote::Session::Receiver {
    explicit Sizes(const pkgpeek::remote::Session& owner) : session(owner) {}
    void receive(std::uint64_t token,
                 pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::remote::Error>) override {
      told.emplace(token, session.fileSize(token));
      EXPECT_EQ(session.fileSize(token + 1), 0U);
    }
    const pkgpeek::remote::Session& session;
    std::map<std::uint64_t, std::uint64_t> told;
  };
  pkgpeek::remote::Session session;
  Sizes sizes(session);
  for (std::size_t i = 0; i < std::size(cases); ++i) session.add(cases[i].url, i);
  for (int i = 0; i < 600 && sizes.told.size() < std::size(cases); ++i) {
    session.run(std::chrono::milliseconds(100), sizes);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sizes.told[i], cases[i].told) << cases[i].url;
    EXPECT_EQ(session.fileSize(i), 0U);
  }
}

// The library on its own: the same Package, or the same rpm::Error, as the local file.
TEST_F(Remote, OpenRemotePackageOpensAsTheLocalFile) {
  // Linked with libcurl, the library can always make transfers.
  EXPECT_TRUE(pkgpeek::remote::available().ok());
  const std::string first = packages_[0];
  auto remote = pkgpeek::remote::openRemotePackage(base(nginxPort_) + "/" + first);
  auto local = pkgpeek::rpm::openPackage((root_ / first).string());
  ASSERT_TRUE(remote.has_value()) << remote.error().text;
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(remote->header().entryCount(), local->header().entryCount());
  EXPECT_EQ(remote->header().storeLength(), local->header().storeLength());
  EXPECT_EQ(remote->signature().storeLength(), local->signature().storeLength());

  // A file cut within its header fails as the local file of those bytes does.
  const fs::path cut = root_ / "cut.rpm";
  fs::copy_file(root_ / first, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, 1000);
  auto remoteCut = pkgpeek::remote::openRemotePackage(base(nginxPort_) + "/cut.rpm");
  auto localCut = pkgpeek::rpm::openPackage(cut.string());
  ASSERT_FALSE(remoteCut.has_value());
  ASSERT_FALSE(localCut.has_value());
  EXPECT_EQ(remoteCut.error().kind, pkgpeek::remote::ErrorKind::kPackage);
  EXPECT_EQ(remoteCut.error().package.kind, localCut.error().kind);
  EXPECT_EQ(remoteCut.error().text, localCut.error().text);

  auto missing = pkgpeek::remote::openRemotePackage(base(nginxPort_) + "/missing.rpm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, pkgpeek::remote::ErrorKind::kHttpStatus);
  EXPECT_EQ(missing.error().httpStatus, 404);
}

// Whatever stands where user information may be is dropped; the rest of the URL is kept as
// given, an "@" in its path too.
TEST(UrlForDisplay, DropsWhatMayBeUserInformationAndKeepsTheRest) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://host/x.rpm", "http://host/x.rpm"},
      {"https://alice:secret@host:8443/x.rpm", "https://host:8443/x.rpm"},
      {"http://alice:p@ss word@host/x.rpm", "http://host/x.rpm"},
      {"http://alice:pa/ss@host/x.rpm", "http://host/x.rpm"},
      {"http://alice:pa?ss@host/x.rpm", "http://host/x.rpm"},
      {"http://alice:pa#ss@host/x.rpm", "http://host/x.rpm"},
      {"http://alice:p/a@ss@host/x.rpm", "http://host/x.rpm"},
      {"http://host:8080/pool/a@1.rpm", "http://host:8080/pool/a@1.rpm"},
      {"http://[::1]:8080/pool/a@1.rpm", "http://[::1]:8080/pool/a@1.rpm"},
      {"http://host/x.rpm?user=a@b", "http://host/x.rpm?user=a@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pkgpeek::remote::urlForDisplay(c.url), c.shown) << c.url;
  }
}

// The scan opens libcurl with its first URL. When that fails (here a file of the library's
// name that is no library, which the loader meets first on LD_LIBRARY_PATH and stops at),
// each URL gets an error line that says why, and local files are read as ever. No server is
// needed.
// Where libcurl.so.4 cannot serve, each URL gets an error line that says why, and local files
// their own lines: a file of that name that is no library, and a libcurl too old.
TEST(RemoteWithoutLibcurl, UrlsGetAnErrorLineAndLocalFilesTheirOwn) {
  char pattern[] = "/tmp/pkgpeek-no-curl-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path stand = pattern;
  ASSERT_TRUE(testkit::writeFile((stand / "libcurl.so.4").string(), std::string_view()));
  const std::string local =
      (kSourceDir / "tests/data/packages/RPM5-history/197aca488486/tests/edos-test-1-0.src.rpm")
          .string();
  ScanCall call({"--no-progress", "-T", "-"});
  call.standardInput = "http://user:secret@127.0.0.1:9/x.rpm\n" + local + "\nhttps://[::1]/y.rpm\n";
  const std::vector<std::string> expectedLocal = splitLines(runScan(call).standardOutput);
  ASSERT_EQ(expectedLocal.size(), 3U);

  const struct {
    std::string directory;
    std::string reason;
  } cases[] = {
      {stand.string(), (stand / "libcurl.so.4").string() + ": file too short"},
      {PKGPEEK_OLD_CURL_DIR, "version 7.84.0 is older than 7.85.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    ScanCall without = call;
    without.environment.push_back("LD_LIBRARY_PATH=" + c.directory);
    const scantest::ScanResult result = runScan(without);
    const std::vector<std::string> lines = splitLines(result.standardOutput);
    const std::string reason = ": cannot load libcurl.so.4: " + c.reason;
    ASSERT_EQ(lines.size(), 3U) << result.standardError;
    EXPECT_EQ(lines[0],
              errorLine("http://127.0.0.1:9/x.rpm", "fetch http://127.0.0.1:9/x.rpm" + reason));
    EXPECT_EQ(lines[1], expectedLocal[1]);
    EXPECT_EQ(lines[2], errorLine("https://[::1]/y.rpm", "fetch https://[::1]/y.rpm" + reason));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "");
  }
  fs::remove_all(stand);
}

}  // namespace

// base-unit: plays the Response Point base unit against the agent over the
// real interfaces. It answers nothing on its own; it runs commands, given as
// arguments and then (with --stdin) one per line from standard input, and
// reports each on standard output as "ok <command> ..." or
// "failed <command>: <why>".
//
//   wait-search   wait for the discovery component's next search datagram
//   fetch         GET the device description named in the search
//   post          POST the provisioning file (--pdl FILE, or built from --aor)
//   announce      send FOUND to the component; "announce name=value ..."
//                 adds those fields (e.g. base-unit-ip=127.0.0.9)
//   reset         send RESET (the base unit withdraws itself)
//   ignore        send an event the component ignores
//   error         send ERROR
//
// All sockets are bound to --address, so that the address it announces from
// and the address it posts from agree, as with a real base unit.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <array>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/datagram.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// What the command line asks for. With port 0 the system picks a free UDP port. An empty
// `component` or `agent` means that the destination is taken from the last search received.
struct Options {
  std::string address = "127.0.0.1";
  unsigned short port = 0;
  std::string port_file;
  std::string pdl_file;
  std::vector<std::string> aors;
  std::string ddl_out;
  std::optional<udp::endpoint> component;
  std::optional<tcp::endpoint> agent;
  std::string post_target;
  int timeout_ms = 30000;
  bool read_stdin = false;
  std::vector<std::string> commands;
};

void Usage() {
  std::cerr << "usage: base-unit [--address A] [--port P] [--port-file F] [--pdl F | --aor X ...]\n"
               "                 [--ddl-out F] [--component A:P] [--agent A:P] [--post-target /x.pdl]\n"
               "                 [--timeout-ms N] [--stdin] [command ...]\n"
               "commands: wait-search fetch post announce [name=value ...] reset ignore error\n";
}

std::pair<std::string, unsigned short> SplitHostPort(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("expected ADDRESS:PORT, got " + text);
  return {text.substr(0, colon), static_cast<unsigned short>(std::stoul(text.substr(colon + 1)))};
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument and moves `i` past it, so the loop doesn't see the value as an
    // option or command. It must be called just once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value of " + arg);
      return argv[++i];
    };
    if (arg == "--address") {
      options.address = value();
    } else if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoul(value()));
    } else if (arg == "--port-file") {
      options.port_file = value();
    } else if (arg == "--pdl") {
      options.pdl_file = value();
    } else if (arg == "--aor") {
      options.aors.push_back(value());
    } else if (arg == "--ddl-out") {
      options.ddl_out = value();
    } else if (arg == "--component") {
      auto [host, port] = SplitHostPort(value());
      options.component = udp::endpoint(asio::ip::make_address_v4(host), port);
    } else if (arg == "--agent") {
      auto [host, port] = SplitHostPort(value());
      options.agent = tcp::endpoint(asio::ip::make_address_v4(host), port);
    } else if (arg == "--post-target") {
      options.post_target = value();
    } else if (arg == "--timeout-ms") {
      options.timeout_ms = std::stoi(value());
    } else if (arg == "--stdin") {
      options.read_stdin = true;
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      std::exit(0);
    } else if (!arg.empty() && arg[0] == '-') {
      throw std::runtime_error("unknown option " + arg);
    } else {
      options.commands.push_back(arg);
    }
  }
  return options;
}

// The device description URL as the agent hands it out: "http:<port>/<path>"
// without a host (the host is whoever searched), or a full "http://h:p/path".
struct DdlLocation {
  std::optional<std::string> host;
  unsigned short port = 80;
  std::string target = "/";
};

std::optional<DdlLocation> ParseDdlUrl(const std::string& url) {
  const std::string scheme = "http:";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  DdlLocation location;
  std::string authority;
  if (rest.compare(0, 2, "//") == 0) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    std::size_t colon = authority.rfind(':');
    location.host = authority.substr(0, colon);
    // From here on `authority` holds just the port text. It is emptied when there is no colon, so
    // that the host isn't parsed as a port and 80 stays.
    if (colon != std::string::npos) authority = authority.substr(colon + 1);
    else authority.clear();
  } else {
    std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  if (!authority.empty()) {
    try {
      location.port = static_cast<unsigned short>(std::stoul(authority));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  location.target = rest.empty() ? "/" : rest;
  return location;
}

// Binary mode keeps the bytes as they are in the file, so the posted body matches it.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes one line element per entry, in the order of the --aor options. With no entries the
// userAgents element is still there, but empty.
std::string BuildPdl(const std::vector<std::string>& aors) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pdl>\n  <userAgents>\n";
  for (const std::string& aor : aors) text += "    <line>\n      <aor>" + aor + "</aor>\n    </line>\n";
  text += "  </userAgents>\n</pdl>\n";
  return text;
}

// The simulator's UDP side: receives on its own thread and keeps the last
// search; sends are carried out on that thread as well.
class UdpSide {
 public:
  UdpSide(const std::string& address, unsigned short port)
      : socket_(io_, udp::endpoint(asio::ip::make_address_v4(address), port)) {
    // The first receive has to be pending before the thread starts, because io_.run() returns at
    // once when there is no work.
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpSide() {
    asio::post(io_, [this] { socket_.close(); });
    io_.stop();
    // The thread uses the members of this object, so it must have ended before they are destroyed.
    // Destroying a std::thread that is still joinable would also end the program.
    thread_.join();
  }

  // Gives the port actually bound, which matters when 0 was asked for.
  unsigned short Port() const { return socket_.local_endpoint().port(); }

  // The latest search and the number of searches so far. A count of 0 means that none has come and
  // the other fields are still empty.
  struct Search {
    udp::endpoint from;
    std::string ddl_url;
    unsigned long count = 0;
  };

  // Waits until more than seen_before searches have arrived; nullopt on time-out.
  std::optional<Search> WaitSearch(unsigned long seen_before, int timeout_ms) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a search that has already arrived is returned
    // at once. With seen_before 0 any earlier search will do; with the current count only a new
    // one counts.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return last_.count > seen_before; })) {
      return std::nullopt;
    }
    // Returns a copy made under the lock, as the receiving thread may overwrite last_ right
    // afterwards.
    return last_;
  }
  unsigned long SearchCount() {
    std::lock_guard lock(mutex_);
    return last_.count;
  }

  // Hands the send to the socket's thread and blocks until it is done, which is why the lambda may
  // refer to the arguments and to `done`. Calling it on that thread itself would wait forever. A
  // send error is thrown in the caller's thread.
  void Send(const udp::endpoint& to, const std::string& payload) {
    std::promise<boost::system::error_code> done;
    asio::post(io_, [&] {
      boost::system::error_code error;
      socket_.send_to(asio::buffer(payload), to, 0, error);
      done.set_value(error);
    });
    boost::system::error_code error = done.get_future().get();
    if (error) throw std::runtime_error("send: " + error.message());
  }

 private:
  // Keeps one receive pending at a time: each completion handles its datagram and then starts the
  // next receive. buffer_ and sender_ are reused, so whatever is needed later must be copied out
  // before that next call.
  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code error, std::size_t n) {
      // Returning without a new receive ends the chain once the socket is closed. Other errors
      // fall through, and receiving goes on.
      if (error == asio::error::operation_aborted || !socket_.is_open()) return;
      if (!error) {
        std::string problem;
        auto datagram = discovery::ParseDatagram(std::string_view(buffer_.data(), n), &problem);
        // Datagrams that don't parse and those of another kind are dropped without waking a
        // waiter.
        if (datagram && datagram->kind == "SEARCH") {
          std::lock_guard lock(mutex_);
          last_.from = sender_;
          // A search without the field is still counted, with an empty URL. ParseDdlUrl refuses
          // that later, when a command needs the URL.
          last_.ddl_url = datagram->Field("ddl-url").value_or("");
          ++last_.count;
          changed_.notify_all();
        }
      }
      Receive();
    });
  }

  // The order of the members matters: socket_ is built from io_, so io_ must come first. The
  // thread is started in the constructor's body, when the mutex and last_ below already exist.
  asio::io_context io_;
  udp::socket socket_;
  std::array<char, 2048> buffer_{};
  udp::endpoint sender_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Search last_;
};

class BaseUnit {
 public:
  // options_ is declared before udp_ and so is ready when udp_ takes its address and port from it.
  explicit BaseUnit(Options options) : options_(std::move(options)), udp_(options_.address, options_.port) {
    if (!options_.port_file.empty()) {
      // The port is written to a temporary file that is then renamed, so a process waiting for the
      // port file never finds it empty or half written.
      std::string temporary = options_.port_file + ".tmp";
      std::ofstream(temporary) << udp_.Port() << "\n";
      std::rename(temporary.c_str(), options_.port_file.c_str());
    }
    // std::endl flushes, so a program reading this through a pipe gets the line right away.
    std::cout << "listening " << options_.address << ":" << udp_.Port() << std::endl;
  }

  // Runs one command line; gives the detail of its "ok" line or throws.
  std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::string word; words >> word;) {
      std::size_t equals = word.find('=');
      // Extra words are accepted for announce alone, and each needs an equals sign. The split is
      // at the first one, so a value may contain more: "a=b=c" gives "a" and "b=c".
      if (command != "announce" || equals == std::string::npos) throw std::runtime_error("unexpected " + word);
      fields.emplace_back(word.substr(0, equals), word.substr(equals + 1));
    }
    if (command == "wait-search") {
      // Passing the current count means that a search received before this command doesn't satisfy
      // it, unlike in LastSearch.
      auto search = udp_.WaitSearch(udp_.SearchCount(), options_.timeout_ms);
      if (!search) throw std::runtime_error("no search within the time-out");
      return "from " + search->from.address().to_string() + ":" + std::to_string(search->from.port()) + " url " +
             search->ddl_url;
    }
    if (command == "fetch") return Fetch();
    if (command == "post") return Post();
    if (command == "announce") return SendToComponent("FOUND", fields);
    if (command == "reset") return SendToComponent("RESET");
    if (command == "ignore") return SendToComponent("STATUS");
    if (command == "error") return SendToComponent("ERROR");
    throw std::runtime_error("unknown command");
  }

 private:
  // The last search, waiting for the first one when none has come yet.
  UdpSide::Search LastSearch() {
    auto search = udp_.WaitSearch(0, options_.timeout_ms);
    if (!search) throw std::runtime_error("no search within the time-out");
    return *search;
  }

  // Finds where to connect and fills in the path. With --agent no search is needed, and the path
  // stays "/" unless --post-target names one, which then holds for fetch too. Otherwise both come
  // from the last search, waiting for one if necessary.
  tcp::endpoint AgentEndpoint(DdlLocation* location) {
    if (options_.agent) {
      if (!options_.post_target.empty()) location->target = options_.post_target;
      return *options_.agent;
    }
    UdpSide::Search search = LastSearch();
    auto parsed = ParseDdlUrl(search.ddl_url);
    if (!parsed) throw std::runtime_error("cannot use the device description URL '" + search.ddl_url + "'");
    *location = *parsed;
    // A URL without a host refers to the sender of the search, so its address is the default.
    asio::ip::address host = search.from.address();
    if (location->host) host = asio::ip::make_address(*location->host);
    return tcp::endpoint(host, location->port);
  }

  // Sends one request over a new connection and returns the response. Network and protocol errors
  // are thrown and end up in the "failed" line of the command.
  http::response<http::string_body> Exchange(const tcp::endpoint& agent, http::request<http::string_body>& request) {
    asio::io_context io;
    tcp::socket socket(io);
    // The socket must be open before it can be bound. Port 0 leaves the local port to the system
    // while fixing the source address.
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address_v4(options_.address), 0));
    socket.connect(agent);
    request.set(http::field::host, agent.address().to_string() + ":" + std::to_string(agent.port()));
    request.set(http::field::user_agent, "base-unit");
    // Sets the content length from the body, so the body must be complete by now.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    boost::system::error_code ignored;
    // The response is already complete, so an error here, for instance because the agent has
    // closed first, changes nothing.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return response;
  }

  std::string Fetch() {
    DdlLocation location;
    tcp::endpoint agent = AgentEndpoint(&location);
    // 11 stands for HTTP/1.1 in Beast.
    http::request<http::string_body> request(http::verb::get, location.target, 11);
    auto response = Exchange(agent, request);
    if (response.result_int() != 200) throw std::runtime_error("status " + std::to_string(response.result_int()));
    if (!options_.ddl_out.empty()) {
      std::ofstream out(options_.ddl_out, std::ios::binary);
      out << response.body();
      if (!out) throw std::runtime_error("cannot write " + options_.ddl_out);
    }
    return std::to_string(response.body().size()) + " bytes from " + agent.address().to_string() + ":" +
           std::to_string(agent.port()) + location.target;
  }

  std::string Post() {
    // The body is made first, so an unreadable file fails at once instead of after waiting for a
    // search.
    std::string body = options_.pdl_file.empty() ? BuildPdl(options_.aors) : ReadWholeFile(options_.pdl_file);
    DdlLocation location;
    tcp::endpoint agent = AgentEndpoint(&location);
    std::string target = location.target;
    // The agent's URL names the description, and the provisioning file goes to the same path with
    // the other ending: "/unit.ddl" becomes "/unit.pdl". A target given with --agent is used
    // unchanged.
    if (!options_.agent && target.size() > 4 && target.compare(target.size() - 4, 4, ".ddl") == 0) {
      target.replace(target.size() - 4, 4, ".pdl");
    }
    http::request<http::string_body> request(http::verb::post, target, 11);
    request.set(http::field::content_type, "text/xml");
    request.body() = body;
    auto response = Exchange(agent, request);
    if (response.result_int() != 200) throw std::runtime_error("status " + std::to_string(response.result_int()));
    return std::to_string(body.size()) + " bytes to " + target + ", echoed " + std::to_string(response.body().size());
  }

  // Builds a datagram of the given kind and sends it to --component or, without that option, to
  // the sender of the last search. The latter may first wait for a search, up to the time-out.
  std::string SendToComponent(const std::string& kind,
                              const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    udp::endpoint to = options_.component ? *options_.component : LastSearch().from;
    discovery::Datagram datagram;
    datagram.kind = kind;
    if (kind == "ERROR") datagram.Set("code", "0x80004005");
    for (const auto& [name, value] : fields) datagram.Set(name, value);
    udp_.Send(to, discovery::EncodeDatagram(datagram));
    return "to " + to.address().to_string() + ":" + std::to_string(to.port());
  }

  Options options_;
  UdpSide udp_;
};

}  // namespace

// Exit code 2 means that the options or the setup failed, 1 that a command given as an argument
// failed, and 0 that the run came to its end.
int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "base-unit: " << error.what() << "\n";
    Usage();
    return 2;
  }
  // The optional lets construction happen inside the try block while the object lives on after it.
  std::optional<BaseUnit> base_unit;
  try {
    base_unit.emplace(options);
  } catch (const std::exception& error) {
    std::cerr << "base-unit: " << error.what() << "\n";
    return 2;
  }
  // Turns the outcome of a command into its report line. Exceptions stop here, so the caller
  // decides from the result whether to go on. Each line is flushed for a controlling process that
  // waits for it.
  auto run = [&](const std::string& command) {
    try {
      std::string detail = base_unit->Run(command);
      std::cout << "ok " << command << (detail.empty() ? "" : " ") << detail << std::endl;
      return true;
    } catch (const std::exception& error) {
      std::cout << "failed " << command << ": " << error.what() << std::endl;
      return false;
    }
  };
  for (const std::string& command : options.commands) {
    // Commands given as arguments form a sequence, and the first failure ends the program before
    // standard input is read.
    if (!run(command)) return 1;
  }
  if (options.read_stdin) {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Input with CR LF line ends would otherwise leave a carriage return on the last word.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line == "quit") break;
      // The result is ignored on purpose: a failed command from standard input is reported, and
      // the next line is still read.
      run(line);
    }
  }
  return 0;
}

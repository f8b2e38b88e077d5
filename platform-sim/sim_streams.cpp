/*
 * Runs commands and TCP connections inside an instance for a client, over one HTTP connection that
 * turns into a yamux session. serve_stream checks the request, boots the machine or prepares the
 * sandbox and dials the TCP target while a status code can still be sent; then it takes the
 * connection over and answers 200. run_exec or run_tcp_connected next accepts the client's streams
 * in a fixed order of roles, and feed and pump relay the bytes in separate coroutines until the
 * session closes. serve_exec_place starts no stream: it only reports where commands run, booting
 * the machine by the same step.
 */
#include "sim_streams.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "qx/error.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/text.hpp"
#include "qx/yamux.hpp"
#include "sandbox.hpp"
#include "sim_machines.hpp"
#include "sim_spawn.hpp"

extern char** environ;

namespace sim {
namespace asio = boost::asio;
using qx::StreamPtr;

namespace {

constexpr std::size_t kRoleLineLimit = 64;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// One end of a pipe as a stream (the command's input, output or error).
class FdStream final : public qx::Stream {
 public:
  FdStream(asio::any_io_executor ex, int fd) : desc_(ex, fd) {}
  executor_type get_executor() override { return desc_.get_executor(); }
  // A pipe has no half-close, so closing our end is what gives the command its end of input.
  void shutdown_write() override { close(); }
  void close() override {
    // The close runs on the descriptor's executor, so it does not race with reads and writes
    // there; self keeps the object alive until it has run. The object must therefore be owned by a
    // shared_ptr.
    asio::dispatch(desc_.get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      desc_.close(ec);
    });
  }

 protected:
  void do_read_some(asio::mutable_buffer b, qx::IoHandler h) override { desc_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, qx::IoHandler h) override { desc_.async_write_some(b, std::move(h)); }

 private:
  asio::posix::stream_descriptor desc_;
};

// Reads the role line a client writes first on each stream. Reads never go
// past where the newline of the expected role stands (bytes behind it belong
// to the stream), so a well-formed line takes one read, not one per byte.
asio::awaitable<std::string> read_role(qx::Stream& s, std::string_view expected) {
  std::string line;
  char buf[kRoleLineLimit];
  while (line.size() < kRoleLineLimit) {
    // For "control" (7 characters) the first read asks for 8 bytes, newline included; if only 3
    // arrive, the next asks for 5. Once the line is longer than expected, reads go one byte at a
    // time, so even a wrong role is read to its newline and no further.
    std::size_t want = line.size() <= expected.size() ? expected.size() + 1 - line.size() : 1;
    std::size_t n = co_await s.read_some(buf, std::min(want, kRoleLineLimit - line.size()));
    if (n == 0) throw qx::Error("stream ended before its role line");
    std::string_view got(buf, n);
    if (auto nl = got.find('\n'); nl != std::string_view::npos) co_return line.append(got.substr(0, nl));
    line.append(got);
  }
  throw qx::Error("role line too long");
}

// Accepts the client's streams in order and checks their roles. The streams are accepted
// together, so their ACKs leave in one write: one wake-up of the client, not one per stream.
asio::awaitable<std::vector<qx::yamux::YamuxStreamPtr>> accept_roles(qx::yamux::Session& session,
                                                                      std::vector<std::string> roles) {
  // The order is the contract: out[i] has to carry roles[i], so the client must open its streams
  // in the order of the list.
  std::vector<qx::yamux::YamuxStreamPtr> out = co_await session.accept_many(roles.size());
  std::exception_ptr failed;
  try {
    for (std::size_t i = 0; i < roles.size(); ++i) {
      std::string got = co_await read_role(*out[i], roles[i]);
      if (got != roles[i]) throw qx::Error("stream role " + got + " where " + roles[i] + " was expected");
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // One bad role closes all the accepted streams, the correct ones too, before the error goes on
  // to the caller.
  if (failed) {
    for (auto& s : out) s->close();
    std::rethrow_exception(failed);
  }
  co_return out;
}

// Plain numbers with no destructor: whoever receives a Child must close its descriptors and reap
// the pid. pidfd stays -1 when the kernel refuses one, and run_exec then does without it.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;  // our ends
};

// Starts argv with its own process group and default signal handling; the
// pipes' other ends are the child's standard streams.
Child spawn_child(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps our ends out of the child; the copies dup2 makes at 0, 1 and 2 do not
  // inherit the flag. A child holding the write end of its own input would never see that input
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0) throw qx::Error("pipe: " + qx::errno_text(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw qx::Error("pipe: " + qx::errno_text(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw qx::Error("pipe: " + qx::errno_text(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = spawn_in_own_group(argv, &fa, pid);
  // The child's ends are closed here whether or not the start succeeded. While the simulator still
  // held out[1] or err[1], reading the output would never reach its end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw qx::Error("exec " + argv[0] + ": " + qx::errno_text(rc));
  }
  Child c;
  c.pid = pid;
  // The child is not reaped yet, so pid still names it. From here the pidfd stays tied to this
  // process, while the bare number could be reused after waitpid.
  c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Copies src into dst until src ends: true at the end of src, false when either side
// failed. Errors are codes, not exceptions: most relays end when their session does (the
// client closes it under a pending read), and unwinding costs more than a short relay.
asio::awaitable<bool> relay(qx::Stream& src, qx::Stream& dst) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);  // only ever read into
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await src.read_some(buf.get(), kCopyBuffer, ec);
    if (ec) {
      // Only eof counts as a proper end of src; a cancelled read or a reset connection gives
      // false.
      bool ended = ec == asio::error::eof;
      co_return ended;
    }
    std::string_view chunk(buf.get(), n);
    // The next read waits until the whole chunk is written, so a slow dst holds src back and a
    // relay never has more than one buffer of data in hand.
    co_await dst.write_all(chunk, ec);
    if (ec) co_return false;
  }
}

// Copies src into dst; FIN on dst at the end, RST when src failed.
asio::awaitable<void> pump(StreamPtr src, qx::yamux::YamuxStreamPtr dst, std::shared_ptr<qx::Event> done) {
  bool ended = co_await relay(*src, *dst);
  if (ended) dst->shutdown_write();
  else dst->reset();
  done->set();
}

// Unlike pump, it ends dst in the same way whether src finished or failed: a command sees end of
// input, a socket is half-closed, and output may still flow the other way.
asio::awaitable<void> feed(qx::yamux::YamuxStreamPtr src, StreamPtr dst) {
  bool ended = co_await relay(*src, *dst);
  (void)ended;
  dst->shutdown_write();
}

// A connected socket as a stream; shutdown_write half-closes it.
class SocketStream final : public qx::Stream {
 public:
  SocketStream(asio::any_io_executor ex, int fd) : desc_(ex, fd) {}
  executor_type get_executor() override { return desc_.get_executor(); }
  void shutdown_write() override {
    asio::dispatch(desc_.get_executor(), [self = shared_from_this(), this] {
      // A close may have run first, and then there is no descriptor left to shut down.
      if (desc_.is_open()) ::shutdown(desc_.native_handle(), SHUT_WR);
    });
  }
  void close() override {
    asio::dispatch(desc_.get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      desc_.close(ec);
    });
  }

 protected:
  void do_read_some(asio::mutable_buffer b, qx::IoHandler h) override { desc_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, qx::IoHandler h) override { desc_.async_write_some(b, std::move(h)); }

 private:
  asio::posix::stream_descriptor desc_;
};

// Where an instance's commands run: its sandbox, or its booted machine (systemd kind).
struct ExecPlace {
  std::string sandbox_dir;
  pid_t leader = -1;
};

// Starts the command only after all four roles have checked out, so a client that gets them wrong
// leaves no process behind. After that it waits in turn for the command's exit, the end of both
// outputs and the end of the session.
asio::awaitable<void> run_exec(qx::yamux::SessionPtr session, ExecPlace place, std::vector<std::string> argv) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> roles{"control", "exec-stdin", "exec-stdout", "exec-stderr"};
  auto streams = co_await accept_roles(*session, roles);
  Child child = spawn_child(place.leader > 0 ? machines::command(place.leader, argv)
                                             : sandbox::command(place.sandbox_dir, argv));
  // From here the streams own the three pipe ends and close them when they are dropped.
  auto in = std::make_shared<FdStream>(ex, child.in);
  auto out = std::make_shared<FdStream>(ex, child.out);
  auto err = std::make_shared<FdStream>(ex, child.err);
  auto out_done = std::make_shared<qx::Event>();
  auto err_done = std::make_shared<qx::Event>();
  qx::spawn_on(ex, feed(streams[1], in), "exec stdin");
  qx::spawn_on(ex, pump(out, streams[2], out_done), "exec stdout");
  qx::spawn_on(ex, pump(err, streams[3], err_done), "exec stderr");

  // The session ending (the client closed it, or went away) ends the command:
  // bubblewrap's death takes its PID namespace with it.
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  int pidfd = child.pidfd;
  // Session, pidfd and flag are parameters, not captures: parameters are copied into the
  // coroutine's frame, while captures would vanish with the lambda object as soon as run_exec
  // returned.
  auto killer = [](qx::yamux::SessionPtr session, int pidfd, std::shared_ptr<std::atomic<bool>> reaped)
      -> asio::awaitable<void> {
    co_await session->wait_closed();
    // When the session closes, run_exec may wake first and close the pidfd, and its number could
    // then belong to another file. The flag is set before that can happen, so no signal is sent
    // through a stale number.
    if (!reaped->load() && pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  };
  qx::spawn_on(ex, killer(session, pidfd, reaped), "exec kill");

  if (pidfd >= 0) {
    // A pidfd turns readable when its process exits, so a long command occupies no thread while it
    // runs. pd closes the descriptor it owns, hence the dup: the original is still needed by the
    // killer.
    asio::posix::stream_descriptor pd(ex, ::dup(pidfd));
    co_await pd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  int status = 0;
  // After the wait above this returns at once; without a pidfd it blocks for the whole run of the
  // command, which is why it goes through qx::blocking. Taking status by reference works because
  // run_exec stays suspended, with its frame alive, until reap is done.
  auto reap = [pid = child.pid, &status] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  co_await qx::blocking(reap);
  reaped->store(true);
  // Exit does not mean the output is finished: the pipes may still hold data, or a process the
  // command left behind may keep them open. Both pumps must end first.
  co_await out_done->wait();
  co_await err_done->wait();
  in->close();
  // The client closes the session once it has read everything.
  co_await session->wait_closed();
  // Closed only now because the killer could use it for as long as the session was open.
  if (pidfd >= 0) ::close(pidfd);
}

// Connects to host:port as seen from inside the instance. Done before the 200 reply, so a
// refused connection is told to the client as the core tells it: a non-200 reply with the dial
// error ("... connection refused").
asio::awaitable<StreamPtr> dial_inside(pid_t leader, std::string host, int port) {
  // With a leader the blocking connect runs off the executor, and the SocketStream takes over the
  // returned descriptor. Without one, the dial leaves from the simulator's own network and is
  // given up after 10 seconds. Either way a failure is thrown, and serve_stream turns it into a
  // 502.
  auto ex = co_await asio::this_coro::executor;
  if (leader > 0) {
    auto dial = [leader, host, port] { return machines::connect_tcp(leader, host, port); };
    int fd = co_await qx::blocking(dial);
    co_return std::make_shared<SocketStream>(ex, fd);
  }
  qx::Context dial_ctx = qx::Context::background().with_timeout(std::chrono::seconds(10));
  co_return co_await qx::dial_tcp(qx::opening(dial_ctx), qx::join_host_port(host, std::to_string(port)));
}

// The end of one direction does not end the connection: feed only half-closes conn, and replies
// keep coming. Only the end of the session closes it fully, which also wakes a relay still waiting
// to read from it.
asio::awaitable<void> run_tcp_connected(qx::yamux::SessionPtr session, StreamPtr conn) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> roles{"control", "tcp-upstream", "tcp-downstream"};
  auto streams = co_await accept_roles(*session, roles);
  auto down_done = std::make_shared<qx::Event>();
  qx::spawn_on(ex, feed(streams[1], conn), "tcp upstream");
  qx::spawn_on(ex, pump(conn, streams[2], down_done), "tcp downstream");
  co_await session->wait_closed();
  conn->close();
}

// Boots the machine of the instance name (unless it runs); the pid of its init.
asio::awaitable<pid_t> boot_machine(Simulator& sim, std::string name) {
  auto config = sim.instance_config(name);
  machines::Target t;
  t.name = name;
  t.rootfs = config ? config->value("rootfs_dest_dir", "") : "";
  t.network_mode = config ? config->value("network_mode", "") : "";
  t.login_user = config ? config->value("username", "") : "";
  auto boot = [t] { return machines::ensure_booted(t); };
  co_return co_await qx::blocking(boot);
}

}  // namespace

asio::awaitable<void> serve_exec_place(Simulator& sim, const SimRequest& req, qx::http::ResponseWriter& w) {
  constexpr const char* kText = "text/plain; charset=utf-8";
  if (req.method != "POST") {
    co_await qx::http::write_all(w, 405, kText, "method not allowed\n");
    co_return;
  }
  // Parsing without exceptions yields a discarded value for bad JSON; it is not an object, so it
  // ends in the same 400 as a missing instance.
  Json body = Json::parse(req.body, nullptr, false);
  auto selector = body.is_object() ? body.value("instance", Json()) : Json();
  if (!selector.is_string()) {
    co_await qx::http::write_all(w, 400, kText, "instance is required\n");
    co_return;
  }
  // The lookup gives the instance's name and whether it runs. The name, not the client's selector,
  // is what the boot below uses.
  auto found = sim.stream_instance(selector.get<std::string>());
  if (!found) {
    co_await qx::http::write_all(w, 404, kText, "instance not found\n");
    co_return;
  }
  if (!found->second) {
    co_await qx::http::write_all(w, 409, kText, "instance is not running\n");
    co_return;
  }
  Json answer{{"kind", "sandbox"}};
  if (machines::enabled()) {
    // The error text is carried out of the handler because co_await is not allowed inside a catch
    // block; serve_stream does the same.
    std::string failed;
    try {
      pid_t leader = co_await boot_machine(sim, found->first);
      answer = Json{{"kind", "machine"}, {"leader", leader}};
    } catch (const std::exception& e) {
      failed = qx::error_text(e);
    }
    if (!failed.empty()) {
      qx::logf("platform-sim: exec place of %s: %s", found->first.c_str(), failed.c_str());
      co_await qx::http::write_all(w, 500, kText, failed + "\n");
      co_return;
    }
  }
  co_await qx::http::write_all(w, 200, "application/json", answer.dump() + "\n");
}

asio::awaitable<void> serve_stream(Simulator& sim, const SimRequest& req, qx::http::ResponseWriter& w,
                                   std::string sandbox_base) {
  const std::string path = req.path();
  constexpr std::string_view prefix = "/api/instances/";
  // "/api/instances/web/exec-stream" leaves "web/exec-stream": the selector is "web" and exec is
  // true. Any other ending is treated as a TCP stream. The caller must route only paths that start
  // with the prefix, since it is cut off by length.
  std::string rest = path.substr(prefix.size());
  std::string selector = rest.substr(0, rest.find('/'));
  const bool exec = rest.ends_with("/exec-stream");
  try {
    if (req.method != "POST") {
      co_await qx::http::write_all(w, 405, "text/plain; charset=utf-8", "method not allowed\n");
      co_return;
    }
    auto found = sim.stream_instance(selector);
    if (!found) {
      co_await qx::http::write_all(w, 404, "text/plain; charset=utf-8", "instance not found\n");
      co_return;
    }
    if (!found->second) {
      co_await qx::http::write_all(w, 409, "text/plain; charset=utf-8", "instance is not running\n");
      co_return;
    }
    Json body = Json::parse(req.body, nullptr, false);
    std::vector<std::string> argv;
    std::string host;
    int port = 0;
    if (!body.is_object()) {
      co_await qx::http::write_all(w, 400, "text/plain; charset=utf-8", "invalid JSON body\n");
      co_return;
    }
    if (exec) {
      auto cmd = body.value("command", Json());
      // Trimming serves only the emptiness test; the command is passed on exactly as sent.
      if (!cmd.is_string() || qx::trim_space(cmd.get<std::string>()).empty() || body.value("tty", false)) {
        co_await qx::http::write_all(w, 400, "text/plain; charset=utf-8", "command is required (no terminal)\n");
        co_return;
      }
      argv.push_back(cmd.get<std::string>());
      // Arguments that are not strings are dropped: ["-l", 5, "x"] adds "-l" and "x".
      for (const auto& a : body.value("args", Json::array()))
        if (a.is_string()) argv.push_back(a.get<std::string>());
    } else {
      auto h = body.value("host", Json());
      auto p = body.value("port", Json());
      // The port has to be a JSON integer from 1 to 65535; the string "80" is refused.
      if (!h.is_string() || !p.is_number_integer() || p.get<int>() <= 0 || p.get<int>() > 65535) {
        co_await qx::http::write_all(w, 400, "text/plain; charset=utf-8", "host and port are required\n");
        co_return;
      }
      host = h.get<std::string>();
      port = p.get<int>();
    }
    ExecPlace place;
    // A machine is booted for both kinds of stream, because a TCP target is dialed inside it too;
    // a sandbox is prepared only for commands.
    if (machines::enabled()) {
      std::string failed;
      try {
        place.leader = co_await boot_machine(sim, found->first);
      } catch (const std::exception& e) {
        failed = qx::error_text(e);
      }
      if (!failed.empty()) {
        co_await qx::http::write_all(w, 500, "text/plain; charset=utf-8", failed + "\n");
        co_return;
      }
    } else if (exec) {
      sandbox::Spec spec;
      spec.base_dir = sandbox_base;
      spec.instance = found->first;
      auto prepare = [spec] { return sandbox::prepare(spec); };
      place.sandbox_dir = co_await qx::blocking(prepare);
    }

    StreamPtr target;
    if (!exec) {
      std::string dial_failed;
      try {
        target = co_await dial_inside(place.leader, host, port);
      } catch (const std::exception& e) {
        dial_failed = qx::error_text(e);
      }
      if (!dial_failed.empty()) {
        qx::logf("platform-sim: tcp-stream %s: %s", qx::join_host_port(host, std::to_string(port)).c_str(),
                 dial_failed.c_str());
        co_await qx::http::write_all(w, 502, "text/plain; charset=utf-8", dial_failed + "\n");
        co_return;
      }
    }
    // Past this point no status code can be sent, so every check that needs one stands above.
    // Later failures only reach the log.
    auto taken = co_await w.hijack();
    co_await taken.stream->write_all("HTTP/1.1 200 OK\r\n\r\n");
    // Bytes the client sent right behind its request may already have been read with it. They go
    // in front of the stream, or the session would miss its first frames.
    StreamPtr transport = qx::prepend_bytes(taken.stream, std::move(taken.leftover));
    qx::yamux::SessionPtr session = qx::yamux::server(transport);
    std::exception_ptr failed;
    try {
      if (exec) co_await run_exec(session, place, argv);
      else co_await run_tcp_connected(session, target);
    } catch (...) {
      failed = std::current_exception();
    }
    // Closed on failure too: this is what wakes the killer and ends a command that is still
    // running when run_exec throws.
    session->close();
    if (failed) std::rethrow_exception(failed);
    qx::logf("platform-sim: POST %s -> stream ended", path.c_str());
  } catch (const std::exception& e) {
    qx::logf("platform-sim: POST %s -> stream failed: %s", path.c_str(), qx::error_text(e).c_str());
  }
}

}  // namespace sim

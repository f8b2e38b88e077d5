// The agent daemon: one per scope, owns the workspace and serves one request
// line per connection.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "agent.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

namespace {

// Works on the text alone: "/run/a/b.sock" gives "/run/a", "b.sock" gives "." and "/b.sock" gives
// "/".
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// The write result is dropped; callers close the connection next either way.
void writeResponseLine(int fd, const AgentResponse& resp) {
  FdWriter w(fd);
  std::string line = encodeCompactJSON(toJSON(resp)) + "\n";
  w.write(line.data(), line.size());
}

AgentResponse errorResponse(const std::string& error) {
  AgentResponse r;
  r.ok = false;
  r.version = agentProtocolVersion;
  r.error = error;
  return r;
}

// Errors that concern a single connection or a passing shortage. serve carries on after these and
// ends on anything else.
bool transientAcceptError(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EAGAIN: case EPROTO: case EMFILE: case ENFILE:
    case ENOBUFS: case ENOMEM: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Creates missing parents first by calling itself on the parent path. With only "/run" present,
// "/run/x/y" makes "/run/x" and then "/run/x/y". An existing directory is a success, and so is a
// link to one, since stat follows links. The umask still applies to mode.
std::string mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return "mkdir " + dir + ": not a directory";
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (std::string err = mkdirAll(parent, mode); !err.empty()) return err;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may create the directory between the stat above and mkdir; that counts as
    // success.
    if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return "mkdir " + dir + ": " + errnoText(e);
  }
  return {};
}

// Returns a listening descriptor that the caller must close, or -1 with error set. The path must
// not exist yet, since bind refuses an existing file; runAgentDaemon removes it beforehand.
int listenAgentSocket(const std::string& path, std::string& error) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    error = "listen unix " + path + ": bind: invalid argument";
    return -1;
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "listen unix " + path + ": socket: " + errnoText(errno);
    return -1;
  }
  // The socket file is created 0600: no moment exists in which another user
  // could connect before the mode is set. Single-threaded at this point.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept before later calls can change errno.
  int e = errno;
  // Restored before the result is checked, so success and failure both leave the process with its
  // former mask.
  umask(old);
  if (rc != 0) {
    error = "listen unix " + path + ": bind: " + errnoText(e);
    close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    error = "listen unix " + path + ": listen: " + errnoText(errno);
    close(fd);
    // bind has already created the file, so a failed listen must remove it.
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

// Prepares the process, claims the socket path and serves until the listener fails. serve gets no
// stop descriptor here, so each return from this function carries an error text.
std::string runAgentDaemon(const std::string& socketPath, const std::string& selector, const std::string& accountID,
                           const std::string& username) {
  if (std::string err = resetAgentDaemonSignalDisposition(); !err.empty())
    return "reset agent daemon signal disposition failed: " + err;
  if (std::string err = raiseAgentOpenFilesLimit(); !err.empty())
    return "raise agent open files limit failed: " + err;
  std::string path(qx::trim_space(socketPath));
  if (path.empty()) return "agent socket path is required";
  if (std::string err = mkdirAll(dirName(path), 0755); !err.empty())
    return "create agent socket directory failed: " + err;
  // A file left by an earlier run would make bind fail. The socket file of a daemon that is still
  // running is replaced as well, which is why the cleanup at the end compares files.
  unlink(path.c_str());
  std::string error;
  int fd = listenAgentSocket(path, error);
  if (fd < 0) return "listen agent unix socket failed: " + error;
  chmod(path.c_str(), 0600);
  struct stat bound {};
  // Device and inode identify the file just bound; the path alone could later name another
  // daemon's socket.
  bool haveBound = stat(path.c_str(), &bound) == 0;

  // Values left empty here are filled in by the first request that carries them.
  AgentDaemon daemon(std::string(qx::trim_space(selector)), std::string(qx::trim_space(accountID)),
                     std::string(qx::trim_space(username)));
  std::string err = daemon.serve(fd, -1);
  close(fd);
  // Remove the socket file only while it is still ours: a newer daemon may
  // have replaced it.
  struct stat now {};
  if (haveBound && stat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
    unlink(path.c_str());
  return "accept agent unix socket connection failed: " + err;
}

AgentDaemon::AgentDaemon(std::string sel, std::string account, std::string user)
    : selector(std::move(sel)), accountID(std::move(account)), username(std::move(user)) {}

// Accepts connections and runs each on a detached thread, counted in activeConns_. Returns an
// empty string once stopFd has an event and an error text when the listener fails; a stopFd of -1
// turns stopping off.
std::string AgentDaemon::serve(int listenFd, int stopFd) {
  using namespace std::chrono;
  milliseconds backoff{0};
  for (;;) {
    if (backoff.count() > 0) {
      // Waits out the backoff but wakes early for a stop. Without a stop descriptor, poll on zero
      // entries is a plain sleep.
      pollfd stop = {stopFd, POLLIN, 0};
      if (poll(&stop, stopFd >= 0 ? 1 : 0, static_cast<int>(backoff.count())) > 0) return {};
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int pr = poll(fds, stopFd >= 0 ? 2 : 1, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return "poll: " + errnoText(errno);
    }
    // Checked before the listener, so a connection still waiting is not accepted once a stop is
    // seen.
    if (stopFd >= 0 && fds[1].revents) return {};
    if (fds[0].revents & (POLLERR | POLLNVAL)) return "accept unix: listener closed";
    // Close-on-exec is set in the same step, so a program started by another thread at that moment
    // cannot inherit the connection.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (!transientAcceptError(e)) return "accept unix: " + errnoText(e);
      // Out of descriptors or memory: every shell lives in this process, so
      // wait and try again instead of ending.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Waits 5, 10, 20 and so on up to 640 ms, then 1000 ms each time, until an accept
        // succeeds. Without the wait, poll would report the same pending connection at once and
        // the loop would spin.
        backoff = backoff.count() == 0 ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
      }
      continue;
    }
    backoff = milliseconds(0);
    {
      // Counted before the thread starts, so waitIdle cannot see zero while a connection is
      // accepted but not yet running.
      std::lock_guard<std::mutex> lk(connMu_);
      ++activeConns_;
    }
    try {
      std::thread([this, fd] {
        handleConn(fd);
        // Notifying under the lock keeps a waiter from returning, and perhaps destroying the
        // daemon, before this thread has finished with connCv_.
        std::lock_guard<std::mutex> lk(connMu_);
        if (--activeConns_ == 0) connCv_.notify_all();
      }).detach();
    } catch (const std::exception&) {
      // No thread was started, so handleConn will not close the descriptor or lower the count;
      // both happen here, followed by a short pause.
      close(fd);
      std::lock_guard<std::mutex> lk(connMu_);
      if (--activeConns_ == 0) connCv_.notify_all();
      backoff = milliseconds(5);
    }
  }
}

// Does not hold back new connections, so the zero it waits for lasts only once serve has returned.
void AgentDaemon::waitIdle() {
  std::unique_lock<std::mutex> lk(connMu_);
  connCv_.wait(lk, [&] { return activeConns_ == 0; });
}

// Null until a request has created the workspace. The returned pointer keeps the workspace alive
// after mu is released.
std::shared_ptr<TerminalWorkspace> AgentDaemon::currentWorkspace() {
  std::lock_guard<std::mutex> lk(mu);
  return workspace;
}

// Reads one request line, answers it and closes fd on every path. The same buffered reader goes on
// to handleAttach because bytes sent after the request line may already sit in its buffer.
void AgentDaemon::handleConn(int fd) {
  SocketReader raw(fd);
  BufferedReader reader(raw, 4096);
  std::string line;
  // Other read errors, including an end of stream before the newline, close the connection without
  // a reply.
  if (std::string err = reader.readLine(line, agentMaxRequestLineBytes); !err.empty()) {
    // A line that never ends would grow the buffer without bound.
    if (err == kLineTooLong)
      writeResponseLine(fd, errorResponse("request line longer than " + std::to_string(agentMaxRequestLineBytes) +
                                          " bytes"));
    close(fd);
    return;
  }
  AgentRequest req;
  if (std::string err = decodeAgentRequest(qx::trim_space(line), req); !err.empty()) {
    writeResponseLine(fd, errorResponse(err));
    close(fd);
    return;
  }
  std::string type(qx::trim_space(req.type));
  AgentResponse resp;
  resp.version = agentProtocolVersion;
  if (type == "ping") {
    std::string err;
    {
      // A ping creates no workspace, but its checks can set the daemon's selector and account if
      // these were still empty.
      std::lock_guard<std::mutex> lk(mu);
      err = validateRequestSelectorLocked(req.selector);
      if (err.empty()) err = validateRequestAccountLocked(req.accountID);
    }
    resp.ok = err.empty();
    resp.error = err;
  } else if (type == "state" || type == "action") {
    std::string err;
    auto state = type == "state" ? workspaceState(req, err) : applyWorkspaceAction(req, err);
    FdWriter w(fd);
    writeStateResponse(w, err.empty() ? state.get() : nullptr, err);
    close(fd);
    return;
  } else if (type == "activity") {
    std::string err;
    resp.activity = workspaceActivity(req, err);
    resp.ok = err.empty();
    resp.error = err;
  } else if (type == "attach") {
    // Descriptors that arrived with the request are used only when there are exactly two. Whatever
    // their number, they are closed here after handleAttach returns.
    std::vector<int> passed = raw.takeDescriptors();
    if (passed.size() == 2) {
      handleAttach(fd, reader, req, &reader, passed[0], passed[1]);
    } else {
      handleAttach(fd, reader, req, &reader);
    }
    for (int p : passed) close(p);
    close(fd);
    return;
  } else {
    resp.ok = false;
    resp.error = "unknown request type";
  }
  writeResponseLine(fd, resp);
  close(fd);
}

// A non-empty error wins over state. A null state without an error gives an ok response that
// carries no state.
std::string writeStateResponse(Writer& w, const WorkspaceState* state, const std::string& error) {
  AgentResponse resp;
  resp.version = agentProtocolVersion;
  if (error.empty()) {
    resp.ok = true;
    if (state) {
      // A shallow copy is enough for encoding.
      resp.state = std::make_unique<WorkspaceState>();
      resp.state->selector = state->selector;
      resp.state->serverRevision = state->serverRevision;
      resp.state->agentNotice = state->agentNotice;
      resp.state->activeTabID = state->activeTabID;
      resp.state->recentTabIDs = state->recentTabIDs;
      // Copied field by field, with the layout tree cloned so that the caller keeps its own. A
      // field added to TabState reaches the client only if it is also copied here.
      for (const auto& t : state->tabs) {
        TabState c;
        c.id = t.id;
        c.label = t.label;
        c.customLabel = t.customLabel;
        c.activePaneID = t.activePaneID;
        c.layout = cloneLayout(t.layout.get());
        c.panes = t.panes;
        resp.state->tabs.push_back(std::move(c));
      }
    }
  } else {
    resp.ok = false;
    resp.error = error;
  }
  std::string line = encodeCompactJSON(toJSON(resp)) + "\n";
  return w.write(line.data(), line.size());
}

// Call with mu held. An empty request selector passes; the first non-empty one becomes the
// daemon's own. After a request for "a", one for "b" is refused.
std::string AgentDaemon::validateRequestSelectorLocked(const std::string& requestSelector) {
  std::string s(qx::trim_space(requestSelector));
  if (s.empty()) return {};
  if (!selector.empty() && selector != s)
    return "agent selector mismatch: daemon " + qx::quote(selector) + ", request " + qx::quote(s);
  if (workspace) {
    std::string wsSelector;
    {
      // Taken while mu is held. The order is mu first, then the workspace's mutex, as in
      // ensureWorkspaceLocked; taking them the other way round could deadlock.
      std::lock_guard<std::mutex> lk(workspace->mu);
      wsSelector = workspace->selector;
    }
    if (!wsSelector.empty() && wsSelector != s)
      return "agent workspace selector mismatch: workspace " + qx::quote(wsSelector) + ", request " + qx::quote(s);
  }
  selector = s;
  return {};
}

// Call with mu held. Stricter than the selector check: once an account is set, a request without
// one is refused instead of passing.
std::string AgentDaemon::validateRequestAccountLocked(const std::string& requestAccount) {
  std::string a(qx::trim_space(requestAccount));
  if (!a.empty()) {
    if (!accountID.empty() && accountID != a)
      return "agent account mismatch: daemon " + qx::quote(accountID) + ", request " + qx::quote(a);
    accountID = a;
    return {};
  }
  if (!accountID.empty()) return "agent account is required";
  return {};
}

// Call with mu held. Checks the request, creates the workspace on first use and brings its
// settings up to date. Returns null with error set, or a workspace that has been given a tab if it
// had none.
std::shared_ptr<TerminalWorkspace> AgentDaemon::ensureWorkspaceLocked(const AgentRequest& request,
                                                                     std::string& error) {
  error = validateRequestSelectorLocked(request.selector);
  if (error.empty()) error = validateRequestAccountLocked(request.accountID);
  if (!error.empty()) return nullptr;
  std::string user(qx::trim_space(request.username));
  // A name in the request replaces the stored one; an empty name never clears it.
  if (!user.empty() || username.empty()) username = user;
  int64_t limit = historyLimitBytesForTerminalScrollback(request.terminalScrollback);
  int64_t cols = clampTerminalCols(request.cols);
  int64_t rows = clampTerminalRows(request.rows);

  if (!workspace) {
    auto ws = TerminalWorkspace::make(selector, username, "/", limit);
    {
      std::lock_guard<std::mutex> lk(ws->mu);
      error = ws->createTabLocked("", "", cols, rows);
    }
    if (!error.empty()) return nullptr;
    // Stored only after the first tab exists, so a failed start leaves workspace null and the next
    // request tries again.
    workspace = ws;
  }
  auto ws = workspace;
  {
    std::lock_guard<std::mutex> lk(ws->mu);
    if (ws->selector.empty()) ws->selector = selector;
    if (ws->username.empty() || !user.empty()) ws->username = username;
  }
  // Applied on every request, so the latest request decides the limit.
  ws->setHistoryLimitBytes(limit);
  {
    std::lock_guard<std::mutex> lk(ws->mu);
    if (ws->tabs.empty()) error = ws->createTabLocked("", "", cols, rows);
  }
  if (!error.empty()) return nullptr;
  return ws;
}

// mu covers only the lookup. The snapshot is taken after its release, so it does not hold up other
// requests waiting for mu.
std::unique_ptr<WorkspaceState> AgentDaemon::workspaceState(const AgentRequest& request, std::string& error) {
  std::shared_ptr<TerminalWorkspace> ws;
  {
    std::lock_guard<std::mutex> lk(mu);
    ws = ensureWorkspaceLocked(request, error);
  }
  if (!ws) return nullptr;
  return std::make_unique<WorkspaceState>(ws->snapshot());
}

std::unique_ptr<WorkspaceState> AgentDaemon::applyWorkspaceAction(const AgentRequest& request, std::string& error) {
  // Checked first, so a request without an action does not create a workspace.
  if (!request.action) {
    error = "action is required";
    return nullptr;
  }
  std::shared_ptr<TerminalWorkspace> ws;
  {
    std::lock_guard<std::mutex> lk(mu);
    ws = ensureWorkspaceLocked(request, error);
  }
  if (!ws) return nullptr;
  if (request.action->action == "create_tab" || request.action->action == "split_pane") {
    // A failed refresh does not stop the action; its error is dropped.
    std::string ignored;
    ws->refreshActivity(ignored);
  }
  error = ws->applyAction(*request.action);
  if (!error.empty()) return nullptr;
  // Taken after the action in a separate call, so it may also show a change made by another
  // connection in between.
  return std::make_unique<WorkspaceState>(ws->snapshot());
}

std::unique_ptr<WorkspaceActivityState> AgentDaemon::workspaceActivity(const AgentRequest& request,
                                                                       std::string& error) {
  std::shared_ptr<TerminalWorkspace> ws;
  {
    std::lock_guard<std::mutex> lk(mu);
    ws = ensureWorkspaceLocked(request, error);
  }
  if (!ws) return nullptr;
  // The result is not null even when the refresh sets error; handleConn then fills in both.
  return std::make_unique<WorkspaceActivityState>(ws->refreshActivity(error));
}

}  // namespace vaxo::agent

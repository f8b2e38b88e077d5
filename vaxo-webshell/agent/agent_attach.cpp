// Attach relay: one pane's history and live output out, input and resizes in.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "agent.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

namespace {

void sendExitFrame(Writer& w, const std::string& message) {
  writeAgentControlFrame(w, {{"exit_code", -1}, {"message", message}, {"type", "process-exit"}});
}

}  // namespace

bool writeAgentHistoryReplay(Writer& w, const std::string& selector, const std::string& paneID,
                             const PaneHistorySnapshot& history, bool allowGeneratedInput) {
  nlohmann::json start = {{"allow_generated_input", allowGeneratedInput},
                          {"pane_id", paneID},
                          {"selector", selector},
                          {"type", "history-replay-start"}};
  if (!writeAgentControlFrame(w, start).empty()) return false;
  for (const auto& chunk : history.chunks) {
    std::string_view rest = chunk.view();
    while (!rest.empty()) {
      std::string_view piece = rest.substr(0, historyReplayChunk);
      if (!writeAgentFrame(w, agentFrameBinary, piece).empty()) return false;
      rest.remove_prefix(piece.size());
    }
  }
  nlohmann::json done = {{"pane_id", paneID}, {"selector", selector}, {"type", "history-replay-complete"}};
  return writeAgentControlFrame(w, done).empty();
}

namespace {

// The passed standard input of an attach: its bytes while the client's
// connection stays open and the attach is not stopped.
class PassedInput : public Reader {
 public:
  PassedInput(int in, int conn, int stopFd) : in_(in), conn_(conn), stop_(stopFd) {}
  ReadResult read(char* buf, size_t len) override {
    for (;;) {
      pollfd fds[3] = {{in_, POLLIN, 0}, {conn_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return {0, "poll: " + errnoText(errno)};
      }
      if (fds[2].revents) return {0, std::string(kEOF)};
      if (fds[1].revents) {
        // The client sends nothing after its request: this is its end.
        char c;
        ssize_t n = recv(conn_, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return {0, std::string(kEOF)};
        if (n > 0) continue;
      }
      if (fds[0].revents) {
        ssize_t n = ::read(in_, buf, len);
        if (n > 0) return {static_cast<size_t>(n), {}};
        if (n == 0) return {0, std::string(kEOF)};
        if (errno == EINTR || errno == EAGAIN) continue;
        return {0, "read: " + errnoText(errno)};
      }
    }
  }

 private:
  int in_, conn_, stop_;
};

// Writes m's frame from where it stands; the writer's answer.
std::string writeOutbound(Writer& w, const PaneOutbound& m) {
  std::string_view payload = m.payload.view();
  uint32_t n = static_cast<uint32_t>(payload.size());
  char type = m.messageType == paneMessageText ? agentFrameText : agentFrameBinary;
  char header[5] = {type, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  std::string_view head(header, sizeof header);
  size_t skip = std::min(m.sent, head.size());
  head.remove_prefix(skip);
  payload.remove_prefix(std::min(m.sent - skip, payload.size()));
  return w.writeTwo(head, payload);
}

}  // namespace

void AgentDaemon::handleAttach(int fd, BufferedReader& reader, const AgentRequest& request, const void* connHandle,
                               int inFd, int outFd) {
  const bool passed = inFd >= 0 && outFd >= 0;
  // Raised once to end the attach: wakes the writer waiting for room and the
  // input waiting for bytes.
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    FdWriter w(passed ? outFd : fd);
    sendExitFrame(w, "eventfd: " + errnoText(errno));
    return;
  }
  auto stop = [stopFd] {
    uint64_t one = 1;
    ssize_t unused = write(stopFd, &one, sizeof one);
    (void)unused;
  };
  NonBlockingWriter w(passed ? outFd : fd, stopFd);
  std::shared_ptr<TerminalWorkspace> ws;
  std::string error;
  {
    std::lock_guard<std::mutex> lk(mu);
    ws = ensureWorkspaceLocked(request, error);
  }
  if (!ws) {
    sendExitFrame(w, error);
    close(stopFd);
    return;
  }
  auto pane = ws->getPane(request.paneID);
  if (!pane) {
    sendExitFrame(w, "pane not found");
    close(stopFd);
    return;
  }
  if (request.cols > 0 && request.rows > 0) pane->resize(request.cols, request.rows);
  TerminalPane::Attachment att = pane->attachClient();
  if (!att.error.empty()) {
    sendExitFrame(w, att.error);
    close(stopFd);
    return;
  }
  std::shared_ptr<PaneClient> client = att.client;
  char ownerBuf[64];
  std::snprintf(ownerBuf, sizeof ownerBuf, "attach:0x%" PRIxPTR, reinterpret_cast<uintptr_t>(connHandle));
  std::string owner = ownerBuf;
  std::string wsSelector;
  {
    std::lock_guard<std::mutex> lk(ws->mu);
    wsSelector = ws->selector;
  }
  std::string paneID = pane->id();

  auto finish = [&] {
    pane->setInputBlockedBy(owner, false);
    pane->detachClient(client);
    client->close();
    close(stopFd);
  };

  std::thread writer;
  try {
    writer = std::thread([&w, &stop, fd, passed, client, snapshot = std::move(att.snapshot),
                          first = att.firstAttach, wsSelector, paneID] {
      if (!writeAgentHistoryReplay(w, wsSelector, paneID, snapshot, first)) {
        stop();
        return;
      }
      // Live output: the pane's reader writes it itself while this client
      // keeps up; this thread takes what did not fit.
      client->setDirectWrite([&w](PaneOutbound& m) {
        std::string_view payload = m.payload.view();
        uint32_t n = static_cast<uint32_t>(payload.size());
        char header[5] = {agentFrameBinary, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
        ssize_t done = w.tryWriteTwo(std::string_view(header, sizeof header), payload);
        if (done < 0) done = 0;  // the writer meets the failure again and ends
        m.sent = static_cast<size_t>(done);
        return m.sent == sizeof header + payload.size();
      });
      for (;;) {
        std::optional<PaneOutbound> m = client->next();
        if (!m) break;
        client->dequeued(static_cast<int64_t>(m->payload.size()));
        std::string err = writeOutbound(w, *m);
        client->written();
        if (!err.empty()) {
          stop();
          return;
        }
        if (m->closeAfter) return;
      }
      if (client->fellBehind()) {
        // Output was lost for this client: end the attach so the peer
        // attaches again and gets the history instead of a frozen screen.
        writeAgentControlFrame(w, {{"message", "client fell behind"}, {"type", "client-dropped"}});
        if (!passed) shutdown(fd, SHUT_RDWR);
        stop();
      }
    });
  } catch (const std::exception&) {
    finish();
    return;
  }

  PassedInput passedInput(inFd, fd, stopFd);
  BufferedReader passedReader(passedInput, 4096);
  BufferedReader& in = passed ? passedReader : reader;
  for (;;) {
    char type = 0;
    std::string payload;
    if (!readAgentFrame(in, type, payload).empty()) break;
    if (type == agentFrameDetach) break;
    switch (type) {
      case agentFrameInput:
        pane->writeInput(payload);
        break;
      case agentFrameGeneratedInput:
        pane->writeGeneratedInput(payload);
        break;
      case agentFrameResize: {
        TerminalControlMessage msg;
        if (decodeTerminalControlMessage(payload, msg).empty() && msg.cols >= 1 && msg.rows >= 1)
          pane->resize(msg.cols, msg.rows);
        break;
      }
      case agentFrameLock: {
        TerminalControlMessage msg;
        if (decodeTerminalControlMessage(payload, msg).empty()) pane->setInputBlockedBy(owner, msg.blocked);
        break;
      }
      default:
        break;
    }
  }
  // No write of the pane's reader may outlive this attach's descriptors.
  client->stopDirectWrite();
  client->close();
  stop();
  writer.join();
  finish();
}

// ---- `agent attach` ----------------------------------------------------------

std::string runAgentAttachClient(const std::string& socketPath, const std::string& selector,
                                 const std::string& accountID, const std::string& paneID, int64_t cols, int64_t rows,
                                 int64_t terminalScrollback, const AgentStdio& stdio) {
  if (qx::trim_space(paneID).empty()) return "pane is required";
  std::string error;
  int conn = dialAgentSocket(socketPath, error);
  if (conn < 0) return error;
  AgentRequest req;
  req.type = "attach";
  req.selector = qx::trim_space(selector);
  req.accountID = qx::trim_space(accountID);
  req.paneID = paneID;
  req.cols = cols;
  req.rows = rows;
  req.terminalScrollback = terminalScrollback;
  std::string line = encodeCompactJSON(toJSON(req)) + "\n";
  FdWriter connWriter(conn);
  // Standard input and output go with the request: the daemon reads and
  // writes them itself and closes the connection at the end. A daemon that
  // does not take them answers on the connection instead; then this process
  // relays, starting with that answer.
  if (std::string err = sendWithDescriptors(conn, line, {stdio.in, stdio.out}); !err.empty()) {
    close(conn);
    return err;
  }
  std::string first;
  {
    char head[32768];
    FdReader r(conn);
    ReadResult res = r.read(head, sizeof head);
    if (res.n == 0) {
      close(conn);
      return res.err == kEOF ? std::string() : res.err;
    }
    first.assign(head, res.n);
  }

  int outDone = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (outDone < 0) {
    close(conn);
    return "eventfd: " + errnoText(errno);
  }
  std::string outErr;
  std::thread output;
  try {
    output = std::thread([&] {
      FdReader r(conn);
      FdWriter out(stdio.out);
      if (std::string err = out.write(first.data(), first.size()); !err.empty()) {
        outErr = err;
        uint64_t one = 1;
        ssize_t unused = write(outDone, &one, sizeof one);
        (void)unused;
        return;
      }
      std::vector<char> buf(32768);
      for (;;) {
        ReadResult res = r.read(buf.data(), buf.size());
        if (res.n > 0) {
          if (std::string err = out.write(buf.data(), res.n); !err.empty()) {
            outErr = err;
            break;
          }
        }
        if (!res.err.empty()) {
          if (res.err != kEOF) outErr = res.err;
          break;
        }
      }
      uint64_t one = 1;
      ssize_t unused = write(outDone, &one, sizeof one);
      (void)unused;
    });
  } catch (const std::exception& e) {
    close(outDone);
    close(conn);
    return e.what();
  }

  // Copy standard input to the daemon until it ends. Once the daemon has
  // closed the connection nothing more can be delivered, so stop then too.
  std::string inErr;
  bool outputEnded = false;
  std::vector<char> buf(32768);
  FdReader in(stdio.in);
  for (;;) {
    pollfd fds[2] = {{stdio.in, POLLIN, 0}, {outDone, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      inErr = "poll: " + errnoText(errno);
      break;
    }
    if (fds[1].revents) {
      outputEnded = true;
      break;
    }
    if (!fds[0].revents) continue;
    ReadResult res = in.read(buf.data(), buf.size());
    if (res.n > 0) {
      if (std::string err = connWriter.write(buf.data(), res.n); !err.empty()) {
        inErr = err;
        break;
      }
    }
    if (!res.err.empty()) {
      if (res.err != kEOF) inErr = res.err;
      else shutdown(conn, SHUT_WR);
      break;
    }
  }
  if (!inErr.empty()) {
    // Wake the output copy; it ends and the connection is closed below.
    shutdown(conn, SHUT_RDWR);
  }
  (void)outputEnded;
  output.join();
  close(outDone);
  close(conn);
  if (!inErr.empty()) return inErr;
  return outErr;
}

}  // namespace vaxo::agent

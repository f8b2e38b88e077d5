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

void AgentDaemon::handleAttach(int fd, BufferedReader& reader, const AgentRequest& request, const void* connHandle) {
  FdWriter w(fd);
  std::shared_ptr<TerminalWorkspace> ws;
  std::string error;
  {
    std::lock_guard<std::mutex> lk(mu);
    ws = ensureWorkspaceLocked(request, error);
  }
  if (!ws) {
    sendExitFrame(w, error);
    return;
  }
  auto pane = ws->getPane(request.paneID);
  if (!pane) {
    sendExitFrame(w, "pane not found");
    return;
  }
  if (request.cols > 0 && request.rows > 0) pane->resize(request.cols, request.rows);
  TerminalPane::Attachment att = pane->attachClient();
  if (!att.error.empty()) {
    sendExitFrame(w, att.error);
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
  };

  std::thread writer;
  try {
    writer = std::thread([&w, fd, client, snapshot = std::move(att.snapshot), first = att.firstAttach, wsSelector,
                          paneID] {
      if (!writeAgentHistoryReplay(w, wsSelector, paneID, snapshot, first)) return;
      for (;;) {
        std::optional<PaneOutbound> m = client->next();
        if (!m) break;
        std::string_view payload = m->payload.view();
        client->dequeued(static_cast<int64_t>(payload.size()));
        char type = m->messageType == paneMessageText ? agentFrameText : agentFrameBinary;
        if (!writeAgentFrame(w, type, payload).empty()) return;
        if (m->closeAfter) return;
      }
      if (client->fellBehind()) {
        // Output was lost for this client: end the attach so the peer
        // attaches again and gets the history instead of a frozen screen.
        writeAgentControlFrame(w, {{"message", "client fell behind"}, {"type", "client-dropped"}});
        shutdown(fd, SHUT_RDWR);
      }
    });
  } catch (const std::exception&) {
    finish();
    return;
  }

  for (;;) {
    char type = 0;
    std::string payload;
    if (!readAgentFrame(reader, type, payload).empty()) break;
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
  client->close();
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
  if (std::string err = connWriter.write(line.data(), line.size()); !err.empty()) {
    close(conn);
    return err;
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

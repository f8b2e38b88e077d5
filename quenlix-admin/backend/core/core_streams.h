// Raw stream upgrades to the core service and the multiplexed (yamux) exec
// and TCP sessions that run over them.
#pragma once

#include "core/core_client.h"

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/stream.hpp>
#include <qx/yamux.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx::admin {

// Session settings of every exec and TCP session (client side). Replaceable
// so tests can shorten the time-outs.
qx::yamux::Options coreYamuxOptions();
void setCoreYamuxOptions(qx::yamux::Options options);

// The request line takes the selector as it is: refuse anything that is not a
// selector ("name" or "name@deploy-id") before a byte is written.
void validateStreamSelector(std::string_view selector);

// POST path on a fresh connection to the core; the 200 reply's body is the
// stream. Non-200: the trimmed reply body, else the status line. The context
// bounds the opening only.
qx::awaitable<qx::StreamPtr> openRawCoreStream(const coreBackendClient& client, qx::OpeningCtx ctx,
                                               std::string_view path, std::string_view body,
                                               const qx::http::Headers* header);

qx::yamux::SessionPtr newYamuxClient(qx::StreamPtr connection);
// Opens a stream and writes "role\n" on it; closes it when that fails.
qx::awaitable<qx::yamux::YamuxStreamPtr> openNamedYamuxStream(const qx::yamux::SessionPtr& session,
                                                               std::string_view role);

struct execSessionCreateRequest {
  std::string Name;
  std::string SessionID;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Envs;
  std::string Cwd;
  bool TTY = false;
  int Cols = 0;
  int Rows = 0;
};
std::string encodeExecSessionCreateRequest(const execSessionCreateRequest& req);
std::string newSessionUUID();

// The command's two outputs merged into one reader: chunks of each source in
// order, the two interleaved as they arrive; no buffering of its own (a
// source's chunk waits until the reader took it). A source failing with a
// real error fails the reader after the data delivered so far.
class mergedReadCloser : public std::enable_shared_from_this<mergedReadCloser> {
 public:
  static std::shared_ptr<mergedReadCloser> start(boost::asio::any_io_executor ex,
                                                 std::vector<qx::StreamPtr> sources);
  ~mergedReadCloser();
  // 0 at the end of both sources; throws the failing source's error.
  qx::awaitable<std::size_t> read_some(char* data, std::size_t size);
  void close();  // idempotent

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// An exec session: reads the merged output (or the terminal), writes the
// command's input.
class execStreamConn {
 public:
  execStreamConn(qx::StreamPtr raw, qx::yamux::SessionPtr session, std::vector<qx::StreamPtr> streams,
                 std::shared_ptr<mergedReadCloser> merged, qx::StreamPtr writer, qx::StreamPtr ptyReader,
                 std::string sessionID);
  ~execStreamConn();
  qx::awaitable<std::size_t> read_some(char* data, std::size_t size);
  qx::awaitable<void> write_all(std::string_view data);
  void CloseWrite();  // the command reads the end of its input
  void Close();       // ends the session and the raw stream
  const std::string& sessionID() const { return sessionID_; }
  bool IsYamuxStream() const { return true; }

 private:
  qx::StreamPtr raw_;
  qx::yamux::SessionPtr session_;
  std::vector<qx::StreamPtr> streams_;
  std::shared_ptr<mergedReadCloser> merged_;
  qx::StreamPtr writer_;
  qx::StreamPtr ptyReader_;
  std::string sessionID_;
};
using execStreamConnPtr = std::shared_ptr<execStreamConn>;

qx::awaitable<execStreamConnPtr> openExecSessionStream(const coreBackendClient& client, qx::OpeningCtx ctx,
                                                       const qx::http::Headers* header,
                                                       execSessionCreateRequest request);
qx::awaitable<execStreamConnPtr> openExecSessionStreamWithHeader(qx::OpeningCtx ctx,
                                                                 const qx::http::Headers* header,
                                                                 execSessionCreateRequest request);
// Half-closes the command's input of a multiplexed exec stream.
void closeCoreExecStreamWrite(execStreamConn* stream);

// Runs argv in the instance and returns its merged output (no exit status).
// The context bounds the whole run.
qx::awaitable<std::string> runInstanceCommandWithHeader(qx::WholeCtx ctx, std::string name,
                                                        std::vector<std::string> argv,
                                                        const qx::http::Headers* header);
qx::awaitable<std::string> runInstanceCommand(qx::WholeCtx ctx, std::string name, std::vector<std::string> argv);

using openExecSessionStreamWithHeaderFn = std::function<qx::awaitable<execStreamConnPtr>(
    qx::OpeningCtx, const qx::http::Headers*, execSessionCreateRequest)>;
using runManagedInstanceCommandFn =
    std::function<qx::awaitable<std::string>(qx::WholeCtx, std::string, std::vector<std::string>)>;
// Every run goes through these.
extern openExecSessionStreamWithHeaderFn openExecSessionStreamWithHeaderFunc;
extern runManagedInstanceCommandFn runManagedInstanceCommand;

// A TCP connection to host:port as seen from inside an instance. The context
// bounds the opening only; the connection lives until closed. shutdown_write()
// ends the data towards the target, close() ends the session.
class tcpStreamOpener {
 public:
  virtual ~tcpStreamOpener() = default;
  virtual qx::awaitable<qx::StreamPtr> openTCPSessionStream(qx::OpeningCtx ctx, std::string instance,
                                                            std::string host, int port) const = 0;
};

class coreTCPStreamOpener final : public tcpStreamOpener {
 public:
  explicit coreTCPStreamOpener(std::shared_ptr<coreBackendClient> client) : client_(std::move(client)) {}
  qx::awaitable<qx::StreamPtr> openTCPSessionStream(qx::OpeningCtx ctx, std::string instance, std::string host,
                                                    int port) const override;

 private:
  std::shared_ptr<coreBackendClient> client_;
};

}  // namespace qx::admin

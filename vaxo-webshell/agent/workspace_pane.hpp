// Terminal panes: a login shell on a pseudo-terminal, its history and the
// clients attached to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "agent_records.hpp"

namespace vaxo::agent {

class TerminalWorkspace;

inline constexpr int64_t averageHistoryBytesPerLine = 350;
inline constexpr int64_t defaultTerminalScrollbackLines = 5000;
inline constexpr int64_t defaultHistoryLimitBytes = defaultTerminalScrollbackLines * averageHistoryBytesPerLine;
inline constexpr int64_t defaultTerminalCols = 120;
inline constexpr int64_t defaultTerminalRows = 32;
inline constexpr size_t historyChunkMaxBytes = 32768;
inline constexpr size_t terminalReadBufferBytes = 32768;
// A piece of output below this size (an echo, a prompt) goes out as soon as
// the terminal holds no more; a flood's reads are larger and keep gathering.
inline constexpr size_t terminalSmallReadBytes = 256;
inline constexpr size_t terminalPTYInputChunkBytes = 16384;
inline constexpr size_t paneClientQueueMessages = 256;
inline constexpr int64_t clientQueueLimit = 8388608;

int64_t historyLimitBytesForTerminalScrollback(int64_t lines);
int64_t clampTerminalCols(int64_t cols);
int64_t clampTerminalRows(int64_t rows);

// ---- processes -------------------------------------------------------------

// Outcome of waiting for a process.
struct ProcessWaitResult {
  enum Kind { Exited, Signaled, AlreadyFinished, Failed };
  Kind kind = Exited;
  int status = 0;      // exit status or signal number
  bool coreDumped = false;
  std::string error;   // for Failed
  bool isError() const { return !(kind == Exited && status == 0) && kind != AlreadyFinished; }
  std::string text() const;  // "", "exit status 3", "signal: killed", ...
};

// A started child. The pid is signalled only while the child is known not to
// have been reaped, so a recycled pid is never hit.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Waits for the end of the process and reaps it; call once.
  ProcessWaitResult wait();
  // SIGKILL unless already reaped; "" when sent or already finished.
  std::string kill();

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

int processExitCode(const ProcessWaitResult& r);
std::string killCommand(ChildProcess* p);

// Starts argv[0] on a new pseudo-terminal as a session leader with the
// terminal as its controlling terminal. Returns the master side (close-on-exec,
// non-blocking) or the error text.
struct PtyStart {
  std::unique_ptr<ChildProcess> process;
  int master = -1;
  std::string error;
};
PtyStart startOnPseudoTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& dir);

// Environment of new terminals: ours, then the terminal settings, later
// entries winning.
std::vector<std::string> terminalEnvironment();

// ---- bootstrap scripts -------------------------------------------------------

std::string buildInstanceShellBootstrapScript(const std::string& username, const std::string& initialCWD);
std::string buildShellBootstrapScript(const std::string& initialCWD);
std::string buildUserLoginShellBootstrapScript(const std::string& username, const std::string& initialCWD);
std::string buildUserShellBootstrapScript(const std::string& username);
std::string buildTerminalSessionBootstrapScript(const std::string& initialCWD);
std::string buildInitialCWDChangeScript(const std::string& initialCWD);

// ---- history and clients -----------------------------------------------------

// A run of output bytes. Output is copied once into blocks of
// historyChunkMaxBytes; a chunk views part of one block and is shared by the
// history, the client queues and the snapshots. A block is only ever written
// past the end of every chunk made from it, so a chunk's bytes never change.
class Chunk {
 public:
  Chunk() = default;
  // A chunk of its own (control messages).
  explicit Chunk(std::string_view text);
  std::string_view view() const { return {block_.get() + offset_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether next starts where this chunk ends, in the same block.
  bool adjoins(const Chunk& next) const {
    return block_ && block_ == next.block_ && offset_ + size_ == next.offset_;
  }
  // Grows this chunk over next; only when adjoins(next).
  void extendBy(const Chunk& next) { size_ += next.size_; }

 private:
  friend struct PaneHistory;
  Chunk(std::shared_ptr<const char[]> block, size_t offset, size_t size)
      : block_(std::move(block)), offset_(offset), size_(size) {}
  std::shared_ptr<const char[]> block_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

// The retained output: chunks of at most historyChunkMaxBytes, oldest first.
// Adjacent output shares one chunk until it is full, so tiny writes cost no
// more than their bytes, and trimming drops chunks from the front.
struct PaneHistory {
  PaneHistory() = default;
  // Two histories filling one block would write over each other's bytes.
  PaneHistory(const PaneHistory&) = delete;
  PaneHistory& operator=(const PaneHistory&) = delete;

  std::deque<Chunk> chunks;
  int64_t bytes = 0;
  // Copies data into the history and returns the new pieces, in order, one
  // per block it went into.
  std::vector<Chunk> append(std::string_view data);
  // Copies the start of data, up to the end of the block being filled, into
  // the history and returns that piece; data keeps the rest.
  Chunk appendPiece(std::string_view& data);
  // Drops the oldest chunks while more than one is left and the rest still
  // exceeds the limit.
  void trim(int64_t limit);

 private:
  std::shared_ptr<char[]> fill_;  // the block being filled; written only here
  size_t filled_ = 0;
};

struct PaneHistorySnapshot {
  std::vector<Chunk> chunks;
};

struct PaneOutbound {
  int messageType = 2;  // 1 text ("T" frame), 2 binary ("B" frame)
  Chunk payload;
  bool closeAfter = false;
  size_t sent = 0;  // bytes of its frame already written (by the pane's reader)
};

inline constexpr int paneMessageText = 1;
inline constexpr int paneMessageBinary = 2;

// Output adjoining the last queued message is added to that message, so the
// message bound counts blocks, not the writes of the program.
//
// A keystroke's echo should not wait for a second thread: once a client has a
// direct writer, output that finds its queue empty and nothing being written
// is written by the caller of enqueue (the pane's reader) at once, without
// waiting. What does not fit goes to the front of the queue for the client's
// own writer, which then keeps the order and the bounds of the queue.
class PaneClient {
 public:
  // Writes m's frame from m.sent without waiting; true when all of it went
  // out, else m.sent tells how much did.
  using DirectWrite = std::function<bool(PaneOutbound& m)>;

  bool enqueue(PaneOutbound m);
  void dequeued(int64_t size);
  void close();
  // Next queued message; none once the client is closed and its queue empty.
  // Queued messages are always handed out before the closing is acted on.
  // A message handed out counts as being written until written() is called.
  std::optional<PaneOutbound> next();
  void written();
  // From now on binary output may be written directly with f.
  void setDirectWrite(DirectWrite f);
  // No direct write starts after this and none is running when it returns.
  void stopDirectWrite();
  bool closed();
  // Closed because it fell behind the pane's output.
  bool fellBehind();
  int64_t queuedBytes();

 private:
  void closeLocked(bool behind);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PaneOutbound> queue_;
  DirectWrite direct_;
  bool directBusy_ = false;  // a direct write runs (outside the lock)
  bool writerBusy_ = false;  // the writer holds a message from next()
  int directWaiters_ = 0;    // in stopDirectWrite
  bool done_ = false;
  bool fellBehind_ = false;
  int64_t queuedBytes_ = 0;
};

// ---- the pane ------------------------------------------------------------------

class TerminalPane : public std::enable_shared_from_this<TerminalPane> {
 public:
  // Starts the process and the reader; the caller holds the workspace lock and
  // enters the pane into the workspace's pane table.
  static std::shared_ptr<TerminalPane> create(TerminalWorkspace& workspace, const std::string& paneID, int64_t cols,
                                              int64_t rows, const std::string& initialCWD, std::string& error);
  // A pane with no process and no reader: only its filters and input
  // bookkeeping work. Tests drive the filters with it read by read.
  static std::shared_ptr<TerminalPane> createWithoutProcess(const std::string& paneID);
  ~TerminalPane();
  TerminalPane(const TerminalPane&) = delete;
  TerminalPane& operator=(const TerminalPane&) = delete;

  const std::string& id() const { return id_; }

  std::string resize(int64_t cols, int64_t rows);
  void close();

  void appendOutput(std::string_view data);
  // Stores filtered output in the history and queues it to the clients.
  void deliverOutput(std::string_view out);
  void trimHistoryLocked();
  // Takes the pane lock, stores the limit and trims the history to it.
  void applyHistoryLimit(int64_t limit);

  struct Attachment {
    PaneHistorySnapshot snapshot;
    std::shared_ptr<PaneClient> client;
    bool firstAttach = false;
    std::string error;
  };
  Attachment attachClient();
  void detachClient(const std::shared_ptr<PaneClient>& client);

  std::string writeInput(const std::string& data);
  std::string writeGeneratedInput(const std::string& data);
  std::string writePTYInput(const std::string& data);
  void setInputBlockedBy(const std::string& owner, bool blocked);

  PaneSummary summary();
  // Working directory and command, for labels and new panes.
  void activityLabels(std::string& cwd, std::string& command);
  std::string cwd();

  // Output filters and generated-input bookkeeping.
  std::string filterGeneratedInputEcho(const std::string& data);
  std::string filterTerminalQueryOutput(const std::string& data);
  std::string filterPrivateControlOutput(const std::string& data);
  // echoOnAtWrite: the terminal echoed when the data was written (checked
  // just before the write), so its echo is expected whatever the mode now.
  void addGeneratedEchoFilter(const std::string& data, bool echoOnAtWrite = false);
  bool consumeExpectedGeneratedInput(const std::string& data);
  // Returns whether to drop the input; sets generated when it is to be
  // treated as generated input.
  bool consumeGeneratedCursorReportInput(const std::string& data, std::optional<std::string>& generated);
  void setTerminalQueryPending(const std::string& data);
  void expectGeneratedInput(const std::string& data, int64_t count);
  void expectGeneratedCursorReport(int64_t count);
  bool cursorReportWindowActiveLocked(std::chrono::steady_clock::time_point now);
  // Output that the filters still hold back, passed through the filters
  // that come after the one holding it; the reader delivers it at the end.
  std::string drainHeldOutput();
  // Expected echoes not yet seen (bounded by maxPendingGeneratedEchoes).
  size_t pendingGeneratedEchoCount();
  std::string ttyPath();
  void storeActivity(bool busy, const std::string& command, const std::string& commandLine, const std::string& cwd,
                     std::chrono::system_clock::time_point checkedAt);

  // True once the reader has finished (the pane has ended completely).
  bool waitReaderDone(std::chrono::milliseconds limit);
  bool exited();

  std::mutex mu;  // guards the fields below
  std::mutex writeMu;

 private:
  TerminalPane() = default;
  void readerLoop();
  // Delivers output that every filter would pass unchanged (no ESC) while no
  // filter holds anything back, under one lock; false (nothing done) when a
  // filter holds state and the output has to pass them.
  bool deliverPlainOutput(std::string_view data);
  // Queues the pieces to every client of the snapshot.
  static void fanOut(const std::shared_ptr<PaneClient>* clients, size_t clientCount, const Chunk* pieces,
                     size_t pieceCount);
  void markExited(const ProcessWaitResult& r);

  std::weak_ptr<TerminalWorkspace> workspace_;
  std::string id_;
  std::unique_ptr<ChildProcess> cmd_;
  int ptyFd_ = -1;     // owned by the reader; -1 once it closed it
  int wakeFd_ = -1;    // raised once: stop reading and writing
  std::set<std::shared_ptr<PaneClient>> clients_;
  PaneHistory history_;
  int64_t historyLimitBytes_ = defaultHistoryLimitBytes;
  int64_t cols_ = defaultTerminalCols;
  int64_t rows_ = defaultTerminalRows;
  std::string tty_;
  bool busy_ = false;
  std::string command_;
  std::string commandLine_;
  std::string cwd_;
  std::chrono::system_clock::time_point activityCheckedAt_{};
  bool hasAttached_ = false;
  std::optional<std::set<std::string>> inputBlockers_;
  bool exited_ = false;
  int64_t exitCode_ = 0;

  struct GeneratedEcho {
    std::string raw;
    std::string quoted;
    std::chrono::steady_clock::time_point expires;
  };
  std::vector<GeneratedEcho> generatedEchoPending_;
  std::string generatedEchoOutputPending_;
  std::string terminalQueryPending_;
  std::string controlPending_;
  std::map<std::string, int64_t> pendingGeneratedInputs_;
  int64_t pendingCursorReports_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pendingCursorReportUntil_;
  // The agent's own answers to queries: never waits for room in the terminal.
  void writeGeneratedAnswer(const std::string& data);

  std::mutex readerMu_;
  std::condition_variable readerCv_;
  bool readerDone_ = false;

  friend class TerminalWorkspace;
};

// Filter limits. An expected echo that does not show up (programs in raw
// mode do not echo) expires, so the list stays short and stale entries cannot
// eat equal bytes of later output.
inline constexpr size_t maxPendingGeneratedEchoOutput = 128;
inline constexpr size_t maxPendingTerminalQuery = 64;
inline constexpr size_t maxPendingGeneratedEchoes = 32;
inline constexpr std::chrono::milliseconds generatedEchoLifetime{2000};
inline constexpr std::chrono::milliseconds generatedCursorReportWindow{2000};
inline constexpr size_t maxPendingPrivateControl = 512;

bool isCursorPositionReport(std::string_view data);
// The whole text is one or more pieces of cursor position reports without
// their ESC.
bool isCursorPositionReportTail(std::string_view data);

int64_t unixMillis(std::chrono::system_clock::time_point t);

}  // namespace vaxo::agent

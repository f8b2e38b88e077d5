// Command line of `vaxo-webshell agent ...` and the `agent request` client.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

// ---- flags -------------------------------------------------------------------

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help) {
  *p = def;
  // Keeps the address of the caller's variable, so that variable must still be alive when parse
  // runs. The default is kept a second time as text, for usage.
  flags_.push_back({name, false, p, nullptr, def, help});
}

void FlagSet::intVar(int64_t* p, const std::string& name, int64_t def, const std::string& help) {
  *p = def;
  flags_.push_back({name, true, nullptr, p, std::to_string(def), help});
}

// Sorts pointers by name and leaves flags_ itself in registration order.
std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name + (f->isInt ? " int" : " string");
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    // A default of "0" or empty text counts as no default and is not shown. An int flag with
    // default 80 ends in " (default 80)"; a string default is quoted.
    bool zero = f->isInt ? f->def == "0" : f->def.empty();
    if (!zero) line += f->isInt ? " (default " + f->def + ")" : " (default " + qx::quote(f->def) + ")";
    out += line + "\n";
  }
  return out;
}

// Reads an optional sign, an optional base prefix and digits: "0x1F" gives 31, "010" gives 8
// because a plain leading zero means octal, "-5" gives -5. out is written only on success. reason
// is preset here and replaced only by the range check, so callers must go by the return value, not
// by reason.
bool parseFlagInt(const std::string& text, int64_t& out, std::string& reason) {
  reason = "parse error";
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X1F" and "0x1F" take the
    // same path.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.erase(0, 2);
    else s.erase(0, 1);
    // A bare "0x" leaves no digits and is refused.
    if (s.empty() && prefixed) return false;
  }
  // Underscores may only separate digits (or follow a base prefix).
  bool lastUnderscore = prefixed;
  bool any = false;
  unsigned __int128 value = 0;
  // Once value passes 2^100 it stops growing. The last step multiplies by 16 at most, which stays
  // near 2^104, so a very long number cannot wrap round 128 bits into the valid range. Later
  // characters are still checked, so a bad digit after the overflow is reported as a parse error.
  const unsigned __int128 kSaturate = static_cast<unsigned __int128>(1) << 100;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // lastUnderscore starts out true after a prefix, hence the exception for the first
      // character: "0x_1F" passes, "0x__1F" fails at the second underscore.
      if (lastUnderscore && !(prefixed && i == 0)) return false;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    // Letters decode to values up to 35; this ties them to the base. "08" fails here because its
    // leading zero selected octal.
    if (d >= base) return false;
    // Saturate well above the int64 range; the range check below reports it.
    if (value <= kSaturate) value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    lastUnderscore = false;
    any = true;
  }
  if (!s.empty() && s.back() == '_') return false;
  if (!any && !(base == 8 && !prefixed)) return false;
  // The negative range reaches one further: a magnitude of 9223372036854775808 is accepted with a
  // minus sign and refused without one.
  unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (value > limit) {
    reason = "value out of range";
    return false;
  }
  // The negation runs in 128 bits because 2^63 does not fit a positive int64_t.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
  return true;
}

// Consumes flags from the front and stops at the first argument that is not one, at a lone "-" or
// after "--". Returns an empty string on success, otherwise the error, which also goes to
// diagnostics followed by the usage text. Flags set before the failing one keep their new values.
std::string FlagSet::parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto fail = [&](const std::string& msg) {
    diagnostics += msg + "\n" + usage();
    return msg;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    // One and two dashes mean the same, so "-cols 80" and "--cols=80" are equal; "---cols" and
    // "-=80" are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-socket=/tmp/a=b" yields "/tmp/a=b". With "-socket=" the
    // value is present but empty, and the next argument is left alone.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Reached only when no registered flag matches, so a flag named "h" or "help" would take
      // precedence. The returned text is not empty, so callers stop as they do on an error.
      if (name == "help" || name == "h") {
        diagnostics += usage();
        return "flag: help requested";
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-cols -5" sets cols to -5.
      value = args[i++];
    }
    if (it->isInt) {
      // Parsed into a local first, so a refused value leaves the target untouched.
      int64_t v = 0;
      std::string reason;
      if (!parseFlagInt(value, v, reason))
        return fail("invalid value " + qx::quote(value) + " for flag -" + name + ": " + reason);
      *it->i = v;
    } else {
      *it->s = value;
    }
  }
  return {};
}

// ---- commands ----------------------------------------------------------------

namespace {

// A failed write is not reported to the caller.
void writeAll(int fd, const std::string& text) {
  FdWriter w(fd);
  w.write(text.data(), text.size());
}

std::vector<std::string> tail(const std::vector<std::string>& v, size_t from) {
  return from < v.size() ? std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end())
                         : std::vector<std::string>{};
}

}  // namespace

// Returns an empty string on success and the error text otherwise. "version" is answered before
// signals or flags are touched. A daemon run comes back only with an error, since runAgentDaemon
// has no empty return.
std::string runAgentCommand(const std::vector<std::string>& args, const AgentStdio& stdio) {
  if (args.empty()) return "missing agent command";
  const std::string& sub = args[0];
  if (sub == "version") {
    writeAll(stdio.out, std::string(agentProtocolVersion) + "\n");
    return {};
  }
  // Unknown names stop here, so the final else branch and the last return below can take "request"
  // for granted.
  if (sub != "attach" && sub != "daemon" && sub != "request") return "unknown agent command " + qx::quote(sub);
  // A vanished peer must surface as a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  FlagSet flags("agent " + sub);
  std::string socket, selector, account, pane, username, request;
  int64_t cols = 0, rows = 0, scrollback = 0;
  flags.stringVar(&socket, "socket", defaultAgentSocketPath, "unix socket path");
  // Each subcommand registers only its own flags, so "agent request -pane x" fails as an undefined
  // flag.
  if (sub == "attach") {
    flags.stringVar(&selector, "selector", "", "instance selector");
    flags.stringVar(&account, "account", "", "webshell account id");
    flags.stringVar(&pane, "pane", "", "pane id");
    flags.intVar(&cols, "cols", 0, "terminal columns");
    flags.intVar(&rows, "rows", 0, "terminal rows");
    flags.intVar(&scrollback, "terminal-scrollback", defaultTerminalScrollbackLines, "terminal scrollback lines");
  } else if (sub == "daemon") {
    flags.stringVar(&username, "username", "", "instance login username");
    flags.stringVar(&selector, "selector", "", "instance selector");
    flags.stringVar(&account, "account", "", "webshell account id");
  } else {
    flags.stringVar(&request, "request", "", "base64 encoded request");
  }
  std::string diagnostics;
  std::string err = flags.parse(tail(args, 1), diagnostics);
  // Diagnostics can be set together with err: handleAgentCommand then prints the short message
  // once more after the usage text.
  if (!diagnostics.empty()) writeAll(stdio.err, diagnostics);
  if (!err.empty()) return err;
  if (sub == "attach") return runAgentAttachClient(socket, selector, account, pane, cols, rows, scrollback, stdio);
  if (sub == "daemon") return runAgentDaemon(socket, selector, account, username);
  return runAgentRequestClient(socket, request, stdio);
}

// Returns false when the arguments are not an agent command, which leaves them to the caller, and
// true after a run without error. On an error it does not return: the process ends with status 1,
// also after "-h".
bool handleAgentCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "agent") return false;
  std::string err = runAgentCommand(tail(args, 1));
  if (!err.empty()) {
    writeAll(2, err + "\n");
    // Pane and connection threads may still run: leave without running
    // static destructors under them.
    _exit(1);
  }
  return true;
}

// ---- `agent request` -----------------------------------------------------------

std::string decodeStdBase64(const std::string& text, std::string& out) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string compact;
  // origin[k] is the position in text of compact[k], so reported offsets count the skipped line
  // breaks: in "ab\n?d" the '?' is compact index 2 and is reported as byte 3.
  std::vector<size_t> origin;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    compact += text[i];
    origin.push_back(i);
  }
  auto bad = [&](size_t at) {
    size_t pos = at < origin.size() ? origin[at] : text.size();
    return "illegal base64 data at input byte " + std::to_string(pos);
  };
  size_t n = compact.size();
  size_t padding = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = compact[i];
    if (c == '=') {
      // Padding only closes the last quantum: "xx==" or "xxx=".
      size_t inQuantum = i % 4;
      // For "QQ==" the first '=' is at 2 and 2 + 4 - 2 equals n = 4. In "QQ==QQ==" n is 8, so the
      // same '=' is refused.
      if (inQuantum < 2 || i + 4 - inQuantum != n) return bad(i);
      for (size_t k = i; k < n; ++k) {
        if (compact[k] != '=') return bad(k);
      }
      padding = n - i;
      break;
    }
    // Checked by hand because EVP_DecodeBlock does not say where a bad character is.
    if (alphabet.find(c) == std::string::npos) return bad(i);
  }
  // Points at the start of the unfinished group of four: with six characters that is index 4.
  if (n % 4 != 0) return bad(n - n % 4);
  std::string buf(n / 4 * 3 + 1, '\0');
  int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                            reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(n));
  if (got < 0) return bad(0);
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives 3, and taking off the
  // padding of 2 leaves the one real byte.
  buf.resize(static_cast<size_t>(got) - padding);
  out = std::move(buf);
  return {};
}

// Returns a connected descriptor that the caller must close, or -1 with error set.
int dialAgentSocket(const std::string& socketPath, std::string& error) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero; on Linux, where sun_path has 108 bytes, the
  // longest accepted path has 107.
  if (socketPath.size() >= sizeof addr.sun_path) {
    error = "dial unix " + socketPath + ": connect: invalid argument";
    return -1;
  }
  std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "dial unix " + socketPath + ": socket: " + errnoText(errno);
    return -1;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The message is built before close, which may change errno.
    error = "dial unix " + socketPath + ": connect: " + errnoText(errno);
    close(fd);
    return -1;
  }
  // The socket sits in a shared directory: make sure it is our daemon (same
  // user, or root) before a request or a keystroke goes to it.
  ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    error = "agent socket " + socketPath + ": peer credentials: " + errnoText(errno);
    close(fd);
    return -1;
  }
  uid_t self = geteuid();
  if (cred.uid != self && cred.uid != 0) {
    error = "agent socket " + socketPath + " is served by uid " + std::to_string(cred.uid) + ", not by uid " +
            std::to_string(self);
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request line and copies the reply to stdio.out until the daemon closes the connection;
// that close marks the end of the reply, as no length is sent.
std::string runAgentRequestClient(const std::string& socketPath, const std::string& encodedRequest,
                                  const AgentStdio& stdio) {
  if (qx::trim_space(encodedRequest).empty()) return "request is required";
  std::string payload;
  // Decoded before dialing, so a malformed request opens no connection.
  if (std::string err = decodeStdBase64(encodedRequest, payload); !err.empty()) return err;
  std::string error;
  int conn = dialAgentSocket(socketPath, error);
  if (conn < 0) return error;
  // The daemon reads up to a newline and drops a request that ends without one.
  payload += '\n';
  FdWriter w(conn);
  if (std::string err = w.write(payload.data(), payload.size()); !err.empty()) {
    close(conn);
    return err;
  }
  FdReader r(conn);
  FdWriter out(stdio.out);
  std::vector<char> buf(32768);
  std::string result;
  for (;;) {
    ReadResult res = r.read(buf.data(), buf.size());
    // Bytes are passed on before the error is looked at, so a result holding both loses nothing.
    if (res.n > 0) {
      if (std::string err = out.write(buf.data(), res.n); !err.empty()) {
        result = err;
        break;
      }
    }
    if (!res.err.empty()) {
      if (res.err != kEOF) result = res.err;
      break;
    }
  }
  close(conn);
  return result;
}

}  // namespace vaxo::agent

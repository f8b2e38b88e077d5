// Workspace actions over a daemon served in this process, filters and the
// activity scanner on real shells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "agent.hpp"
#include "agent_test_util.hpp"
#include "workspace.hpp"

using namespace vaxo::agent;
using agenttest::waitFor;

namespace {

// Drains one client the way the attach writer does.
class Drain {
 public:
  // thread_ is declared last, so the mutex, the strings and ended_ are built before run() starts
  // using them. The thread holds this, so a Drain has to stay where it was made.
  explicit Drain(std::shared_ptr<PaneClient> c) : client_(std::move(c)), thread_([this] { run(); }) {}
  // close() comes before join(): run() leaves its loop when next() yields nothing or a message
  // carries closeAfter, so joining while the client is still open could wait for ever.
  ~Drain() {
    client_->close();
    thread_.join();
  }
  // A copy taken under the lock, since run() may be appending. The text only grows, so an offset
  // noted from one call still fits the results of later calls.
  std::string output() {
    std::lock_guard<std::mutex> lk(mu_);
    return output_;
  }
  std::string kinds() {
    std::lock_guard<std::mutex> lk(mu_);
    return kinds_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
  }

 private:
  void run() {
    for (;;) {
      // Called without the lock, so a wait for the next message does not hold up a test thread
      // polling output() or ended().
      auto m = client_->next();
      std::lock_guard<std::mutex> lk(mu_);
      if (!m) {
        ended_ = true;
        return;
      }
      client_->dequeued(static_cast<int64_t>(m->payload.size()));
      // Text messages leave a 'T' in kinds_ but their content is not added to output_. Notices
      // such as the one at exit therefore do not mix with the terminal bytes that the tests
      // search.
      if (m->messageType == paneMessageText) kinds_ += 'T';
      else {
        kinds_ += 'B';
        output_ += m->payload.view();
      }
      // Looked at after the payload is recorded, and under the same lock, so once ended() is true
      // output() already holds the last message.
      if (m->closeAfter) {
        ended_ = true;
        return;
      }
    }
  }
  std::shared_ptr<PaneClient> client_;
  std::mutex mu_;
  std::string output_;
  std::string kinds_;
  bool ended_ = false;
  std::thread thread_;
};

// Depth first and left to right, so h(pane-2,pane-3) yields pane-2, pane-3. A pane that stands
// twice in the tree is listed twice, which invariantProblems() relies on to notice it.
void collectLeaves(const LayoutNode* n, std::vector<std::string>& out) {
  if (!n) return;
  if (n->type == "leaf") out.push_back(n->paneID);
  for (const auto& c : n->children) collectLeaves(c.get(), out);
}

// Empty when the workspace is consistent, else what is wrong.
std::string invariantProblems(const WorkspaceState& s) {
  std::string bad;
  std::set<std::string> tabIDs, allPanes;
  for (const auto& t : s.tabs) {
    if (!tabIDs.insert(t.id).second) bad += "duplicate tab " + t.id + "; ";
    std::vector<std::string> leaves;
    collectLeaves(t.layout.get(), leaves);
    std::vector<std::string> panes;
    for (const auto& p : t.panes) panes.push_back(p.id);
    // Sorted copies are compared because the layout may order the panes differently from the tab's
    // list. Once both are equal, adjacent_find on one of them is enough to catch a pane named
    // twice in both.
    std::vector<std::string> a = leaves, b = panes;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b || std::adjacent_find(a.begin(), a.end()) != a.end())
      bad += t.id + ": layout leaves differ from its panes; ";
    if (panes.empty()) bad += t.id + ": no panes; ";
    if (std::find(panes.begin(), panes.end(), t.activePaneID) == panes.end())
      bad += t.id + ": active pane " + t.activePaneID + " not in the tab; ";
    for (const auto& p : panes) {
      // The set spans all the tabs, so a pane is reported when it was seen in an earlier tab, and
      // also when one tab lists it twice.
      if (!allPanes.insert(p).second) bad += "pane " + p + " in two tabs; ";
    }
  }
  // Two rules in one test: without tabs the active ID must be empty, and with tabs it must name
  // one of them.
  if (s.tabs.empty() ? !s.activeTabID.empty() : !tabIDs.count(s.activeTabID))
    bad += "active tab " + s.activeTabID + " unknown; ";
  std::set<std::string> recent(s.recentTabIDs.begin(), s.recentTabIDs.end());
  // The list holds at most two tabs. The set drops repeats, so {tab-1, tab-1} has size 2 against 1
  // and is reported.
  if (s.recentTabIDs.size() > 2 || recent.size() != s.recentTabIDs.size()) bad += "recent list malformed; ";
  for (const auto& r : s.recentTabIDs) {
    if (!tabIDs.count(r)) bad += "recent tab " + r + " unknown; ";
  }
  // An empty list passes even when there are tabs. Otherwise the active tab must stand first, as
  // in tab-3 active with r=tab-3,tab-2.
  if (!s.recentTabIDs.empty() && s.recentTabIDs.front() != s.activeTabID) bad += "recent list not led by the active tab; ";
  return bad;
}

// A split is written as the first letter of its direction with its children in brackets: a
// horizontal split of pane-2 and the focused pane-3 becomes h(pane-2,pane-3!). A missing layout
// shows as "-", so it fails a comparison instead of crashing.
std::string layoutText(const LayoutNode* n, const std::string& active) {
  if (!n) return "-";
  if (n->type == "leaf") return n->paneID + (n->paneID == active ? "!" : "");
  std::string out = n->direction.substr(0, 1) + "(";
  for (size_t i = 0; i < n->children.size(); ++i) out += (i ? "," : "") + layoutText(n->children[i].get(), active);
  return out + ")";
}

// "tab-2*'work'[h(pane-2,pane-3!)] tab-1[pane-1!] r=tab-2,tab-1": tabs in
// order, the active tab starred, custom labels quoted, the focused pane marked.
std::string workspaceText(const WorkspaceState& s) {
  // Labels are printed just for tabs with a custom one. Other labels can follow the shell's
  // directory, which would make the expected texts depend on where and when the test runs.
  std::string out;
  for (const auto& t : s.tabs) {
    out += t.id + (t.id == s.activeTabID ? "*" : "") + (t.customLabel ? "'" + t.label + "'" : "") + "[" +
           layoutText(t.layout.get(), t.activePaneID) + "] ";
  }
  out += "r=";
  for (size_t i = 0; i < s.recentTabIDs.size(); ++i) out += (i ? "," : "") + s.recentTabIDs[i];
  return out;
}

// Runs a daemon on a thread of the test process, behind a socket in a temporary directory.
// Requests take the socket like those of a real client, while daemon_ also lets a test look
// straight into the workspace.
class LiveDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::useQuietHome();
    tmp_ = std::make_unique<agenttest::TempDir>("qxagent-ws");
    ASSERT_FALSE(tmp_->path().empty());
    path_ = tmp_->path() + "/d.sock";
    std::string err;
    // The socket is opened before the server thread starts, so a test can dial at once instead of
    // waiting for the path to appear.
    listenFd_ = listenAgentSocket(path_, err);
    ASSERT_GE(listenFd_, 0) << err;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    daemon_ = std::make_unique<AgentDaemon>("", "", "");
    // serveResult_ is written on the server thread without a lock. That works because TearDown()
    // reads it after join().
    server_ = std::thread([this] { serveResult_ = daemon_->serve(listenFd_, stopFd_); });
  }
  void TearDown() override {
    // An eventfd takes writes of exactly eight bytes, hence the uint64_t. The nonzero count makes
    // stopFd_ readable, which is the signal for serve() to return.
    uint64_t one = 1;
    ASSERT_EQ(write(stopFd_, &one, sizeof one), 8);
    server_.join();
    EXPECT_EQ(serveResult_, "");
    // There is no workspace if the test made no request. The two descriptors are closed at the
    // very end, when serve() has returned and can no longer be using them.
    if (auto ws = daemon_->currentWorkspace()) ws->shutdown();
    daemon_->waitIdle();
    close(listenFd_);
    close(stopFd_);
  }
  // One connection carries one request line and one reply. Failures to connect or decode are put
  // into resp.error with the prefix "dial: " or "decode: ", so a caller sees them in the same
  // place as an error from the daemon.
  AgentResponse request(const nlohmann::json& req) {
    std::string line = req.dump() + "\n";
    std::string err;
    int fd = dialAgentSocket(path_, err);
    AgentResponse resp;
    if (fd < 0) {
      resp.error = "dial: " + err;
      return resp;
    }
    FdWriter w(fd);
    w.write(line.data(), line.size());
    // Closes the sending half only: the daemon sees the end of the request, while the reply can
    // still be read below until the daemon closes its side.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    if (std::string e = decodeAgentResponse(out, resp); !e.empty()) resp.error = "decode: " + e + ": " + out;
    return resp;
  }
  AgentResponse action(nlohmann::json a) { return request({{"type", "action"}, {"account_id", "acc"}, {"action", a}}); }
  AgentResponse state() { return request({{"type", "state"}, {"account_id", "acc"}}); }

  std::unique_ptr<agenttest::TempDir> tmp_;
  std::string path_;
  int listenFd_ = -1, stopFd_ = -1;
  std::unique_ptr<AgentDaemon> daemon_;
  std::thread server_;
  std::string serveResult_;
};

// The layout JSON spells its key paneId, unlike the pane_id used in the actions themselves.
nlohmann::json leaf(const std::string& pane, int size) { return {{"type", "leaf"}, {"paneId", pane}, {"size", size}}; }

}  // namespace

// The steps form one chain: each starts from the workspace the previous one left, so adding or
// moving a step changes the texts after it. IDs are not reused: with pane-1 and pane-4 closed, the
// next pane is pane-5. Refused actions use up no number, as the split after the two refused ones
// makes pane-4.
TEST_F(LiveDaemon, ActionScenarios) {
  using J = nlohmann::json;
  // For a refused action, after repeats the text of the step before, since nothing may change.
  // Successful steps also fix the placing: a new tab goes right of the tab it is made from, so
  // creating from tab-2 while tab-4 follows gives tab-2, tab-5, tab-4. Closing the active tab-3
  // with r=tab-3,tab-2 returns to tab-2.
  struct Step {
    J action;           // null: only read the state
    std::string error;  // "" success, "?" any error
    std::string after;  // the workspace afterwards
  } steps[] = {
      {nullptr, "", "tab-1*[pane-1!] r=tab-1"},
      {{{"action", "create_tab"}, {"tab_id", "tab-1"}, {"cols", 0}, {"rows", 999}},
       "",
       "tab-1[pane-1!] tab-2*[pane-2!] r=tab-2,tab-1"},
      {{{"action", "rename_tab"}, {"tab_id", "tab-2"}, {"label", "  work  "}},
       "",
       "tab-1[pane-1!] tab-2*'work'[pane-2!] r=tab-2,tab-1"},
      {{{"action", "rename_tab"}, {"tab_id", "tab-2"}, {"label", "   "}},
       "label is required",
       "tab-1[pane-1!] tab-2*'work'[pane-2!] r=tab-2,tab-1"},
      {{{"action", "move_tab"}, {"tab_id", "tab-2"}, {"position", "first"}},
       "",
       "tab-2*'work'[pane-2!] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "move_tab"}, {"tab_id", "tab-2"}, {"position", "left"}},
       "",
       "tab-2*'work'[pane-2!] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "move_tab"}, {"tab_id", "tab-2"}, {"position", "Left"}},
       "invalid tab position",
       "tab-2*'work'[pane-2!] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "activate_tab"}, {"tab_id", "tab-1"}}, "", "tab-2'work'[pane-2!] tab-1*[pane-1!] r=tab-1,tab-2"},
      {{{"action", "split_pane"}, {"tab_id", "tab-2"}, {"pane_id", "pane-2"}, {"direction", "horizontal"}},
       "",
       "tab-2*'work'[h(pane-2,pane-3!)] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "split_pane"}, {"tab_id", "tab-2"}, {"pane_id", "pane-3"}, {"direction", "diagonal"}},
       "invalid split direction",
       "tab-2*'work'[h(pane-2,pane-3!)] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "split_pane"}, {"tab_id", "tab-2"}, {"pane_id", "pane-1"}, {"direction", "vertical"}},
       "pane not found",
       "tab-2*'work'[h(pane-2,pane-3!)] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "activate_pane"}, {"tab_id", "tab-2"}, {"pane_id", "pane-2"}},
       "",
       "tab-2*'work'[h(pane-2!,pane-3)] tab-1[pane-1!] r=tab-2,tab-1"},
      {{{"action", "move_pane_to_tab"}, {"tab_id", "tab-2"}, {"pane_id", "pane-3"}},
       "",
       "tab-2'work'[pane-2!] tab-3*[pane-3!] tab-1[pane-1!] r=tab-3,tab-2"},
      {{{"action", "move_pane_to_tab"}, {"tab_id", "tab-2"}, {"pane_id", "pane-9"}},
       "cannot move the last pane",
       "tab-2'work'[pane-2!] tab-3*[pane-3!] tab-1[pane-1!] r=tab-3,tab-2"},
      {{{"action", "split_pane"}, {"tab_id", "tab-1"}, {"pane_id", "pane-1"}, {"direction", "vertical"}},
       "",
       "tab-2'work'[pane-2!] tab-3[pane-3!] tab-1*[v(pane-1,pane-4!)] r=tab-1,tab-3"},
      // A failing layout update leaves the old layout in force.
      {{{"action", "update_layout"},
        {"tab_id", "tab-1"},
        {"layout", {{"type", "split"}, {"direction", "horizontal"}, {"children", {leaf("pane-4", 30), leaf("pane-1", 70)}}}},
        {"active_pane_id", "pane-2"}},
       "active pane not found",
       "tab-2'work'[pane-2!] tab-3[pane-3!] tab-1*[v(pane-1,pane-4!)] r=tab-1,tab-3"},
      {{{"action", "update_layout"},
        {"tab_id", "tab-1"},
        {"layout", {{"type", "split"}, {"direction", "horizontal"}, {"children", {leaf("pane-4", 30), leaf("pane-9", 70)}}}}},
       "?",
       "tab-2'work'[pane-2!] tab-3[pane-3!] tab-1*[v(pane-1,pane-4!)] r=tab-1,tab-3"},
      {{{"action", "update_layout"}, {"tab_id", "tab-1"}}, "layout is required",
       "tab-2'work'[pane-2!] tab-3[pane-3!] tab-1*[v(pane-1,pane-4!)] r=tab-1,tab-3"},
      {{{"action", "update_layout"},
        {"tab_id", "tab-1"},
        {"layout", {{"type", "split"}, {"direction", "horizontal"}, {"children", {leaf("pane-4", 30), leaf("pane-1", 70)}}}},
        {"active_pane_id", "pane-1"}},
       "",
       "tab-2'work'[pane-2!] tab-3[pane-3!] tab-1*[h(pane-4,pane-1!)] r=tab-1,tab-3"},
      // The focused pane goes: its neighbour takes the focus.
      {{{"action", "close_pane"}, {"tab_id", "tab-1"}, {"pane_id", "pane-1"}},
       "",
       "tab-2'work'[pane-2!] tab-3[pane-3!] tab-1*[pane-4!] r=tab-1,tab-3"},
      {{{"action", "activate_tab"}, {"tab_id", "tab-2"}, {"recent_tab_ids", {"tab-9"}}},
       "",
       "tab-2*'work'[pane-2!] tab-3[pane-3!] tab-1[pane-4!] r=tab-2"},
      // The last pane of a tab that is not active: the tab goes.
      {{{"action", "close_pane"}, {"tab_id", "tab-1"}, {"pane_id", "pane-4"}},
       "",
       "tab-2*'work'[pane-2!] tab-3[pane-3!] r=tab-2"},
      {{{"action", "activate_tab"}, {"tab_id", "tab-3"}}, "", "tab-2'work'[pane-2!] tab-3*[pane-3!] r=tab-3,tab-2"},
      {{{"action", "close_tab"}, {"tab_id", "tab-3"}}, "", "tab-2*'work'[pane-2!] r=tab-2"},
      {{{"action", "create_tab"}, {"tab_id", "tab-2"}}, "", "tab-2'work'[pane-2!] tab-4*[pane-5!] r=tab-4,tab-2"},
      {{{"action", "create_tab"}, {"tab_id", "tab-2"}},
       "",
       "tab-2'work'[pane-2!] tab-5*[pane-6!] tab-4[pane-5!] r=tab-5,tab-4"},
      {{{"action", "close_other_tabs"}, {"tab_id", "tab-2"}}, "", "tab-2*'work'[pane-2!] r=tab-2"},
      {{{"action", "close_tab"}, {"tab_id", "tab-9"}}, "tab not found", "tab-2*'work'[pane-2!] r=tab-2"},
      {{{"action", "CREATE_TAB"}}, "unknown workspace action", "tab-2*'work'[pane-2!] r=tab-2"},
  };
  for (const auto& step : steps) {
    std::string where = step.action.is_null() ? "state" : step.action.dump();
    if (!step.action.is_null()) {
      AgentResponse r = action(step.action);
      if (step.error.empty()) {
        ASSERT_TRUE(r.ok) << where << ": " << r.error;
        ASSERT_TRUE(r.state) << where;
        EXPECT_EQ(invariantProblems(*r.state), "") << where;
        EXPECT_EQ(workspaceText(*r.state), step.after) << where;
      } else {
        EXPECT_FALSE(r.ok) << where;
        if (step.error != "?") {
          EXPECT_EQ(r.error, step.error) << where;
        }
        EXPECT_NE(r.error, "") << where;
      }
    }
    // Read again through a separate request. After a success this shows that the reply matched
    // what the daemon keeps; after a refusal it is the one look at the workspace, as no state is
    // checked in the error reply.
    AgentResponse s = state();
    ASSERT_TRUE(s.ok && s.state) << where << ": " << s.error;
    EXPECT_EQ(invariantProblems(*s.state), "") << where;
    EXPECT_EQ(workspaceText(*s.state), step.after) << where;
  }
  // Sizes of a new pane are clamped; closed panes are gone from the table.
  auto ws = daemon_->currentWorkspace();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->getPane("pane-1"), nullptr);
  AgentResponse r = action({{"action", "create_tab"}, {"tab_id", "tab-2"}, {"cols", 0}, {"rows", 999}});
  ASSERT_TRUE(r.ok && r.state) << r.error;
  // Panes 1 to 6 were used up by the steps, the last two by tab-4 and tab-5, so this one is
  // pane-7.
  auto pane = ws->getPane("pane-7");
  ASSERT_TRUE(pane);
  // A width of 0 becomes the default of 120 rather than the smallest size, while 999 rows are cut
  // to 300.
  EXPECT_EQ(pane->summary().cols, 120);
  EXPECT_EQ(pane->summary().rows, 300);
}

// Twenty threads send 20 actions apiece while another thread types into the panes. A state read by
// one thread may be stale by the time it acts, so refusals are expected; what must hold is that a
// workspace returned after a success is consistent.
TEST_F(LiveDaemon, RandomActionsFromManyThreadsWhileOutputFlows) {
  ASSERT_TRUE(state().ok);
  auto ws = daemon_->currentWorkspace();
  ASSERT_TRUE(ws);
  std::atomic<bool> done{false};
  std::atomic<int> outputWrites{0};
  // Keeps output flowing in whatever panes exist.
  std::thread writer([&] {
    while (!done) {
      std::vector<std::string> ids;
      // The IDs are copied first and looked up again one by one, because a pane may close in
      // between. The shared pointer from getPane() keeps the pane alive during the write, and a
      // write that returns an error is not counted.
      for (const auto& p : ws->snapshotPaneSummaries()) ids.push_back(p.id);
      for (const auto& id : ids) {
        if (auto p = ws->getPane(id)) {
          if (p->writeInput("seq 1 200\n").empty()) ++outputWrites;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int threads = 20, perThread = 20;
  std::atomic<int> succeeded{0};
  // Workers collect their findings under this mutex, and the main thread reports them once all
  // have been joined.
  std::mutex problemsMu;
  std::vector<std::string> problems;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // A fixed seed per thread repeats the stream of random numbers from run to run. The
      // interleaving still differs, and with it the tabs and panes the numbers pick.
      std::mt19937 rng(static_cast<unsigned>(1000 + t));
      for (int i = 0; i < perThread; ++i) {
        AgentResponse s = state();
        if (!s.ok || !s.state) {
          std::lock_guard<std::mutex> lk(problemsMu);
          problems.push_back("state: " + s.error);
          continue;
        }
        const WorkspaceState& st = *s.state;
        size_t paneCount = 0;
        for (const auto& tab : st.tabs) paneCount += tab.panes.size();
        if (st.tabs.empty()) continue;
        const TabState& tab = st.tabs[rng() % st.tabs.size()];
        std::string pane = tab.panes.empty() ? "" : tab.panes[rng() % tab.panes.size()].id;
        nlohmann::json a;
        int kind = static_cast<int>(rng() % 10);
        // Keeps the number of shells down: from ten panes on, creating a tab or splitting becomes
        // closing a pane. The bound is soft, since several threads can each see nine panes and add
        // one.
        if (paneCount >= 10 && (kind == 0 || kind == 1)) kind = 2;
        switch (kind) {
          case 0: a = {{"action", "create_tab"}, {"tab_id", tab.id}, {"cols", 80}, {"rows", 24}}; break;
          case 1:
            a = {{"action", "split_pane"}, {"tab_id", tab.id}, {"pane_id", pane},
                 {"direction", rng() % 2 ? "vertical" : "horizontal"}, {"cols", 40}, {"rows", 24}};
            break;
          case 2: a = {{"action", "close_pane"}, {"tab_id", tab.id}, {"pane_id", pane}}; break;
          case 3: a = {{"action", "move_pane_to_tab"}, {"tab_id", tab.id}, {"pane_id", pane}}; break;
          case 4: {
            const char* pos[] = {"first", "last", "left", "right"};
            a = {{"action", "move_tab"}, {"tab_id", tab.id}, {"position", pos[rng() % 4]}};
            break;
          }
          case 5: a = {{"action", "activate_tab"}, {"tab_id", tab.id}}; break;
          case 6: a = {{"action", "activate_pane"}, {"tab_id", tab.id}, {"pane_id", pane}}; break;
          case 7: a = {{"action", "rename_tab"}, {"tab_id", tab.id}, {"label", "t" + std::to_string(i)}}; break;
          case 8: {
            std::vector<std::string> ids;
            for (const auto& p : tab.panes) ids.push_back(p.id);
            // The shuffled IDs are exactly the tab's panes in the state just read, because a
            // layout naming a foreign pane is refused. A lone pane is sent as a bare leaf, not as
            // a split with one child.
            std::shuffle(ids.begin(), ids.end(), rng);
            nlohmann::json children = nlohmann::json::array();
            for (const auto& id : ids) children.push_back(leaf(id, 50));
            nlohmann::json layout = ids.size() == 1 ? leaf(ids[0], 0)
                                                    : nlohmann::json{{"type", "split"},
                                                                     {"direction", "vertical"},
                                                                     {"children", children}};
            a = {{"action", "update_layout"}, {"tab_id", tab.id}, {"layout", layout}, {"active_pane_id", pane}};
            break;
          }
          default: a = {{"action", "close_tab"}, {"tab_id", tab.id}}; break;
        }
        AgentResponse r = action(a);
        if (!r.ok) continue;  // the tab or pane may have gone meanwhile
        ++succeeded;
        std::string bad = r.state ? invariantProblems(*r.state) : "no state";
        if (!bad.empty()) {
          std::lock_guard<std::mutex> lk(problemsMu);
          problems.push_back(a.dump() + ": " + bad);
        }
      }
    });
  }
  // The workers finish before done is set, so output flows for as long as actions run. With the
  // writer joined too, nothing changes the workspace during the final checks.
  for (auto& w : workers) w.join();
  done = true;
  writer.join();
  for (const auto& p : problems) ADD_FAILURE() << p;
  // More than 100 of the 400 actions must succeed, or the test could pass with nearly everything
  // refused and hardly any state checked.
  EXPECT_GT(succeeded.load(), threads * perThread / 4);
  EXPECT_GT(outputWrites.load(), 0);
  AgentResponse s = state();
  ASSERT_TRUE(s.ok && s.state) << s.error;
  EXPECT_EQ(invariantProblems(*s.state), "");
  // Every pane of the table belongs to a tab: none was left behind.
  size_t shown = 0;
  for (const auto& t : s.state->tabs) shown += t.panes.size();
  std::lock_guard<std::mutex> lk(ws->mu);
  EXPECT_EQ(ws->panes.size(), shown);
}

// ---- filters and activity on real shells -------------------------------------------

namespace {

// Works on a workspace directly, with no daemon or socket. SetUp() makes one tab, whose shell the
// tests fetch as pane-1.
class ShellPanes : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::useQuietHome();
    ws_ = TerminalWorkspace::make("inst@app", "", "/", 0);
    std::lock_guard<std::mutex> lk(ws_->mu);
    ASSERT_EQ(ws_->createTabLocked("", "", 100, 30), "");
  }
  void TearDown() override { ws_->shutdown(); }
  // applyAction() is called with mu free, and the lock is taken afterwards for the lookup. The new
  // pane is found as the focused pane of the active tab, because create_tab activates what it
  // makes; this needs no other thread to be acting on the workspace.
  std::shared_ptr<TerminalPane> addPane() {
    WorkspaceActionRequest r;
    r.action = "create_tab";
    EXPECT_EQ(ws_->applyAction(r), "");
    std::lock_guard<std::mutex> lk(ws_->mu);
    return ws_->panes.at(ws_->findTabLocked(ws_->activeTab)->ActivePaneID);
  }
  std::shared_ptr<TerminalWorkspace> ws_;
};

// Returns the first path that can be executed, or an empty string, on which the tests skip. The
// path matters beyond starting the editor: its last part is the command name the activity test
// expects.
std::string vimCommand() {
  for (const char* v : {"/usr/bin/vim", "/usr/bin/vim.tiny", "/usr/bin/vim.basic"}) {
    if (access(v, X_OK) == 0) return v;
  }
  return {};
}

}  // namespace

TEST_F(ShellPanes, DeviceAttributesAnsweredOnceAndNeverShown) {
  auto pane = ws_->getPane("pane-1");
  auto att = pane->attachClient();
  ASSERT_EQ(att.error, "");
  Drain d(att.client);
  // read stops at the letter c and drops it, and ${ans#?} removes the leading ESC, so the answer
  // ESC[?1;2c is printed as got:[?1;2:ready. The echoed command line holds got:%s:ready instead
  // and cannot end the wait early.
  ASSERT_EQ(pane->writeInput("printf 'A\\033[cB\\n'; IFS= read -rd c ans; printf 'got:%s:ready\\n' \"${ans#?}\"\n"),
            "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("got:[?1;2:ready") != std::string::npos; })) << d.output();
  // A second answer would be read here before the typed line.
  ASSERT_EQ(pane->writeInput("IFS= read -r rest; printf 'rest:%s:end\\n' \"$rest\"\n"), "");
  ASSERT_EQ(pane->writeInput("x\n"), "");
  // The typed command line itself holds ":end"; wait for the printed line.
  ASSERT_TRUE(waitFor([&] { return d.output().find("rest:x:end") != std::string::npos; })) << d.output();
  std::string out = d.output();
  // A and B touch only if the query between them was removed; the echoed command has \033[c there.
  EXPECT_NE(out.find("AB"), std::string::npos) << out;
  // The typed command spells the escape as backslash and digits, so a real ESC byte before [c
  // would be the query itself slipping through.
  EXPECT_EQ(out.find("\x1b[c"), std::string::npos);
  // The printed value has lost its final c, so finding the sequence with the c means that the
  // answer or its echo got out.
  EXPECT_EQ(out.find("[?1;2c"), std::string::npos) << "answer or its echo shown: " << out;
  EXPECT_EQ(out.find("]777;"), std::string::npos) << "marker shown";
  EXPECT_TRUE(pane->ttyPath().rfind("/dev/pts/", 0) == 0) << pane->ttyPath();
  EXPECT_EQ(pane->pendingGeneratedEchoCount(), 0u);
}

TEST_F(ShellPanes, AnswerWithEchoOffExpectsNoEcho) {
  auto pane = ws_->getPane("pane-1");
  auto att = pane->attachClient();
  ASSERT_EQ(att.error, "");
  Drain d(att.client);
  // Like a program in raw mode: the answer is read without being echoed, so
  // the same text printed afterwards must be shown whole.
  ASSERT_EQ(pane->writeInput("stty -echo; printf '\\033[c'; IFS= read -rd c ans; stty echo; "
                             "printf '%s %s:end\\n' '^[[?1;2c' \"${ans#?}\"\n"),
            "");
  // In the echoed command, :end is followed by a backslash and n, not by a line break, so this
  // matches the printed line alone.
  ASSERT_TRUE(waitFor([&] { return d.output().find(":end\r\n") != std::string::npos; })) << d.output();
  // ^[[?1;2c is how a terminal echoes the answer. Had an echo been expected despite stty -echo,
  // the filter would have eaten this text and left just the part after it. In the typed line a
  // quote follows the c, so that line does not match.
  EXPECT_NE(d.output().find("^[[?1;2c [?1;2:end\r\n"), std::string::npos) << d.output();
  EXPECT_EQ(pane->pendingGeneratedEchoCount(), 0u);
}

TEST_F(ShellPanes, HeldOutputComesBeforeTheExitNotice) {
  auto pane = ws_->getPane("pane-1");
  auto att = pane->attachClient();
  ASSERT_EQ(att.error, "");
  Drain d(att.client);
  // The output ends in an unfinished control sequence that the query filter
  // holds back; nothing follows it but the end of the process.
  ASSERT_EQ(pane->writeInput("printf 'tail\\033['; kill -9 $$\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.ended(); }));
  std::string out = d.output();
  // Checked first because out.size() - 6 would wrap round on shorter output and make substr()
  // throw. Six is the length of "tail", ESC and "[".
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out.substr(out.size() - 6), "tail\x1b[");
  // The exit notice is a text message. Being last, it shows that the held bytes were delivered
  // ahead of it.
  EXPECT_EQ(d.kinds().back(), 'T');
}

TEST_F(ShellPanes, VimLeavesNoStrayBytesAndNoPendingEchoes) {
  std::string vim = vimCommand();
  if (vim.empty()) GTEST_SKIP() << "vim is not installed (scripts/install-deps.sh installs vim-tiny)";
  auto pane = ws_->getPane("pane-1");
  auto att = pane->attachClient();
  ASSERT_EQ(att.error, "");
  Drain d(att.client);
  // Repeated so that an expectation or answer left over from one round would spoil the next.
  for (int round = 0; round < 3; ++round) {
    std::string mark = "vim-done-" + std::to_string(round);
    // Searches start here, as the output of earlier rounds already contains the same screen texts.
    size_t from = d.output().size();
    ASSERT_EQ(pane->writeInput(vim + " -u NONE -N -i NONE -n new-" + mark + "\n"), "");
    // Once vim's screen shows, its terminal queries have been answered
    // (answers go in before the output that carried the query is shown).
    ASSERT_TRUE(waitFor([&] { return d.output().find("[New", from) != std::string::npos; })) << d.output();
    // Enter is sent as a carriage return, which is what Vim reads for it once it has put the
    // terminal in raw mode.
    ASSERT_EQ(pane->writeInput(":qa!\r"), "");
    // Vim reads ahead: type only once the shell's line editor is back.
    ASSERT_TRUE(waitFor([&] {
      std::string out = d.output();
      // ESC[?1049l leaves the alternate screen and ESC[?2004h turns on bracketed paste. The second
      // is looked for after the first, so one sent before Vim left the screen does not count as
      // the shell being ready.
      size_t left = out.find("\x1b[?1049l", from);
      return left != std::string::npos && out.find("\x1b[?2004h", left) != std::string::npos;
    })) << d.output();
    // The literal caret form of an answer must be shown: no stale
    // expectation may eat it.
    ASSERT_EQ(pane->writeInput("printf '%s %s\\n' '^[[>0;0;0c' " + mark + "\n"), "");
    ASSERT_TRUE(waitFor([&] { return d.output().find("c " + mark + "\r\n") != std::string::npos; })) << d.output();
    std::string out = d.output();
    EXPECT_NE(out.find("^[[>0;0;0c " + mark), std::string::npos) << out.substr(from);
  }
  std::string out = d.output();
  // Answers never reached the screen raw, and the shell never read one as a command.
  EXPECT_EQ(out.find("\x1b[>0;0;0c"), std::string::npos);
  EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
  EXPECT_EQ(pane->pendingGeneratedEchoCount(), 0u);
}

TEST_F(ShellPanes, ActivityNamesForegroundCommands) {
  std::string vim = vimCommand();
  if (vim.empty()) GTEST_SKIP() << "vim is not installed (scripts/install-deps.sh installs vim-tiny)";
  agenttest::TempDir dir("qxagent-act");
  ASSERT_FALSE(dir.path().empty());
  for (const char* sub : {"/a", "/b", "/c"}) std::filesystem::create_directories(dir.path() + sub);
  auto sleeper = ws_->getPane("pane-1");
  auto editor = addPane();
  auto prompt = addPane();
  // The scan matches processes to panes by terminal path, and a pane learns its path from the
  // marker its shell prints, so all three must have arrived first.
  for (auto& p : {sleeper, editor, prompt}) {
    ASSERT_TRUE(waitFor([&] { return !p->ttyPath().empty(); })) << p->id();
  }
  ASSERT_EQ(sleeper->writeInput("cd " + dir.path() + "/a && sleep 100\n"), "");
  ASSERT_EQ(editor->writeInput("cd " + dir.path() + "/b && " + vim + " -u NONE -N -i NONE -n\n"), "");
  ASSERT_EQ(prompt->writeInput("cd " + dir.path() + "/c\n"), "");
  std::map<std::string, PaneSummary> seen;
  // Refreshes until all three panes are right in one scan; an error counts as not yet. A pane
  // absent from the scan gets an empty summary from operator[], which fails the comparison rather
  // than throwing.
  auto settled = [&] {
    std::string err;
    WorkspaceActivityState st = ws_->refreshActivity(err);
    if (!err.empty()) return false;
    seen.clear();
    for (const auto& p : st.panes) seen[p.id] = p;
    return seen[sleeper->id()].command == "sleep" && seen[editor->id()].busy &&
           seen[prompt->id()].cwd == dir.path() + "/c";
  };
  ASSERT_TRUE(waitFor(settled));
  // The references into seen hold because settled, which clears the map, is not called again.
  const PaneSummary& s = seen[sleeper->id()];
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.commandLine, "sleep 100");
  EXPECT_EQ(s.cwd, dir.path() + "/a");
  EXPECT_GT(s.activityCheckedAt, 0);
  const PaneSummary& e = seen[editor->id()];
  // The name comes from the path that was typed, so /usr/bin/vim.tiny is expected as vim.tiny.
  EXPECT_EQ(e.command, vim.substr(vim.rfind('/') + 1));
  EXPECT_EQ(e.commandLine, vim + " -u NONE -N -i NONE -n");
  EXPECT_EQ(e.cwd, dir.path() + "/b");
  const PaneSummary& p = seen[prompt->id()];
  // A shell at its prompt is not busy but still has a command name, its own.
  EXPECT_FALSE(p.busy);
  EXPECT_FALSE(p.command.empty());
  // The tabs follow: labels are the directories' names.
  WorkspaceState st = ws_->snapshot();
  std::set<std::string> labels;
  for (const auto& t : st.tabs) labels.insert(t.label);
  EXPECT_EQ(labels, (std::set<std::string>{"a", "b", "c"}));
  // New panes start where their source pane is.
  WorkspaceActionRequest split;
  split.action = "split_pane";
  split.direction = "vertical";
  {
    std::lock_guard<std::mutex> lk(ws_->mu);
    // The tab is found through its pane, as addPane() returns no tab ID. The block ends before
    // applyAction() so that mu is free again.
    for (const auto& t : ws_->tabs) {
      if (std::find(t.PaneIDs.begin(), t.PaneIDs.end(), prompt->id()) != t.PaneIDs.end()) split.tabID = t.ID;
    }
  }
  split.paneID = prompt->id();
  ASSERT_EQ(ws_->applyAction(split), "");
  std::shared_ptr<TerminalPane> fresh;
  {
    std::lock_guard<std::mutex> lk(ws_->mu);
    // Splitting moves the focus to the new pane, so the tab's focused pane is the one just made.
    fresh = ws_->panes.at(ws_->findTabLocked(split.tabID)->ActivePaneID);
  }
  auto att = fresh->attachClient();
  ASSERT_EQ(att.error, "");
  Drain d(att.client);
  // The typed text does not contain the directory, and the wait requires a line break right after
  // it, so a prompt that shows the path does not match.
  ASSERT_EQ(fresh->writeInput("pwd\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.output().find(dir.path() + "/c\r\n") != std::string::npos; })) << d.output();
  ASSERT_EQ(editor->writeInput(":qa!\r"), "");
}

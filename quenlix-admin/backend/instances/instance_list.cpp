// GET /api/list and GET /api/owner-icon.
#include <algorithm>
#include <memory>
#include <set>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>
#include <qx/http_files.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/instance_handlers.h"
#include "builds/build_sessions.h"
#include "instances/create_records.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "instances/list_rows.h"
#include "common/json_reply.h"
#include "common/limits.h"
#include "instances/owner_apps.h"
#include "core/selectors.h"
#include "ssh/forward_manager.h"
#include "instances/instance_feature_sync.h"
#include "ssh/managed_ssh_runtime.h"
#include "ssh/ssh_display.h"
#include "providers/webshell_providers.h"

namespace qx::admin {

namespace {

std::int64_t rowInt(const listRow& row, const char* key) { return rowNumber(row, key).value_or(0); }

std::string buildSSHCommand(std::string_view user, std::int64_t port, std::string_view host) {
  auto u = qx::trim_space(user);
  auto h = qx::trim_space(host);
  if (u.empty() || h.empty() || port <= 0) return "";
  return "ssh -p " + std::to_string(port) + " " + std::string(u) + "@" + std::string(h);
}

// The provider catalogue, listed once per list request before the rows that
// need it (every named row does); a listing error holds for every row.
struct providerCatalog {
  std::optional<stepError> err;
  std::vector<webshellProviderCatalogItem> items;

  // findWebshellProvider over the one listing.
  std::optional<stepError> find(std::string_view packageID, std::string_view resourceID,
                                std::optional<webshellProviderCatalogItem>& out) const {
    out.reset();
    std::string_view pkg = qx::trim_space(packageID);
    std::string_view res = qx::trim_space(resourceID);
    if (pkg.empty() || res.empty()) return std::nullopt;
    if (err) return err;
    for (const auto& item : items) {
      if (qx::trim_space(item.PackageID) == pkg && qx::trim_space(item.ResourceID) == res) {
        out = item;
        break;
      }
    }
    return std::nullopt;
  }
};

// The catalogue listed while the rows are merged, once some listed row is known to be named.
struct catalogListing {
  providerCatalog catalog;
  qx::Event done;
};

qx::awaitable<void> listCatalogInto(std::shared_ptr<catalogListing> out, qx::Context ctx,
                                    const qx::http::Headers* headers) {
  out->catalog.err = co_await tryStepValue(listWebshellProviderCatalog(std::move(ctx), headers), out->catalog.items);
  out->done.set();
}

// The SSH and web-shell provider keys of one named row.
void addSSHAndProviderKeys(apiProxy& api, listRow& row,
                           const std::string& displayHost, const providerCatalog& catalog,
                           const std::optional<sshForwardRuntimeEntries>& forwardRuntime,
                           const std::map<std::string, sshServiceRuntimeEntry>& sshRuntime) {
  std::string status = rowText(row, "status");
  bool ssh = rowSwitch(row, "enable_ssh").value_or(false);
  std::int64_t sshPort = rowInt(row, "ssh_port");
  std::int64_t servicePort = rowInt(row, "ssh_service_port");
  std::int64_t forwardPort = rowInt(row, "ssh_forward_port");
  std::int64_t targetPort = rowInt(row, "ssh_forward_target_port");
  std::string mode = rowText(row, "network_mode");
  bool forwardSwitch = rowSwitch(row, "ssh_forward_enabled").value_or(false);

  if (servicePort < 1) {
    if (mode == "host") {
      servicePort = sshPort;
    } else if (ssh) {
      servicePort = 22;
    }
  }
  if (targetPort < 1) targetPort = defaultSSHForwardTargetPort(mode, ssh, servicePort, sshPort);
  bool forward = forwardSwitch && forwardPort > 0;
  // Readiness as the forward daemon last wrote it.
  std::string name = rowText(row, "name");
  bool forwardReady = sshForwardManager::forwardReadyIn(forwardRuntime, name, forwardSwitch, forwardPort);
  std::string forwardError = sshForwardManager::forwardErrorIn(forwardRuntime, name, forwardSwitch, forwardPort);
  bool serviceReady = false;
  std::int64_t detectedPort = 0;
  std::string serviceError;
  if (auto rt = sshRuntime.find(rowText(row, "name")); rt != sshRuntime.end()) {
    serviceReady = rt->second.ready;
    detectedPort = rt->second.detectedPort;
    serviceError = rt->second.error;
  }

  row.set("ssh_service_ready", serviceReady);
  row.set("ssh_service_detected_port", detectedPort);
  row.set("ssh_service_error", serviceError);
  row.set("ssh_service_port", servicePort);
  row.set("ssh_forward_enabled", forwardSwitch);
  row.set("ssh_forward_port", forwardPort);
  row.set("ssh_forward_target_port", targetPort);
  row.set("ssh_forward", forward);
  row.set("ssh_forward_ready", forwardReady);
  row.set("ssh_forward_error", forwardError);

  // Provider: the stored selection, else the built-in one; a selection no longer in the catalogue
  // falls back to the built-in one.
  webshellProviderSelection sel;
  if (const payloadMap* stored = row.find("webshell_provider")) sel = webshellProviderSelectionFromValue(*stored);
  webshellProviderSelection builtin{std::string(kBuiltinWebshellPackageID), std::string(kBuiltinWebshellResourceID)};
  if (sel.isEmpty()) sel = builtin;
  std::optional<webshellProviderCatalogItem> item;
  auto err = catalog.find(sel.PackageID, sel.ResourceID, item);
  if (!err && !item && !(sel == builtin)) {
    sel = builtin;
    err = catalog.find(sel.PackageID, sel.ResourceID, item);
  }
  if (!err && item) {
    std::string owner = rowText(row, "owner_deploy_id");
    if (owner.empty()) owner = api.states->deployID();
    std::string selector = rowText(row, "name") + "@" + owner;
    row.set("webshell_provider", payloadMap{{"package_id", sel.PackageID}, {"resource_id", sel.ResourceID}});
    row.set("webshell_provider_id", item->ID);
    row.set("webshell_provider_label", item->Label);
    row.set("webshell_provider_entry_url", item->EntryURL);
    row.set("webshell_provider_supports_home", item->SupportsHome);
    row.set("webshell_url", webshellProviderOpenURLWithQuery(selector, {}, *item));
  }

  if (!displayHost.empty()) row.set("ssh_host", displayHost);
  std::string command;
  std::string user = rowText(row, "username");
  if (mode == "host") {
    if (status == "running" && ssh && servicePort > 0) command = buildSSHCommand(user, servicePort, displayHost);
  } else if (status == "running" && forwardReady && forwardPort > 0) {
    command = buildSSHCommand(user, forwardPort, displayHost);
  }
  if (!command.empty()) row.set("ssh_command", command);
}

// What the list reads from local files while the core answers, in one trip
// to the blocking pool: the stored states, the forward daemon's runtime file,
// and the SSH runtime store when no refresh has to come first.
struct localReads {
  std::vector<instanceState> states;
  std::optional<stepError> err;
  std::optional<sshForwardRuntimeEntries> forwardRuntime;
  bool sshRuntimeRead = false;
  std::map<std::string, sshServiceRuntimeEntry> sshRuntime;
  std::optional<stepError> sshRuntimeErr;
  qx::Event done;
};

qx::awaitable<void> readLocal(std::shared_ptr<localReads> out, std::shared_ptr<instanceStateStore> store,
                              std::shared_ptr<sshForwardManager> forwarders,
                              std::shared_ptr<sshServiceRuntimeStore> sshRuntime) {
  out->err = co_await tryBlocking([&] {
    if (forwarders) out->forwardRuntime = forwarders->loadRuntimeEntries();
    if (sshRuntime) {
      out->sshRuntimeRead = true;
      try {
        out->sshRuntime = sshRuntime->load();
      } catch (const std::exception& e) {
        out->sshRuntimeErr = stepError{qx::error_text(e)};
      }
    }
    out->states = store->list();
  });
  out->done.set();
}

// The core's list taken apart into rows (their keys view its body), with the
// typed view of the same rows.
struct coreListRows {
  listRows list;
  std::vector<coreInstanceSummary> summaries;
};

constexpr std::size_t kListChunk = 64 << 10;

qx::awaitable<coreListRows> listCoreRows(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers) {
  auto reply = co_await api.doCoreRequestWithTimeout(ctx, "GET", "/api/list", headers, std::chrono::seconds(30), "");
  if (reply->status != 200) {
    qx::Error err = co_await readProxyError(reply.get());
    throw err;
  }
  coreListRows out;
  // The rows are read as the body arrives. They view the body, which is
  // reserved at the announced length up to a bound; a body that needs more is
  // read whole first.
  std::string& body = out.list.body;
  coreListReader reader(out.list);
  constexpr std::int64_t kReserveBound = 16 << 20;
  bool early = reply->content_length >= 0 && reply->content_length <= kReserveBound;
  if (early) body.reserve(static_cast<std::size_t>(reply->content_length));
  std::unique_ptr<char[]> chunk(new char[kListChunk]);
  // The body is held whole, so it is read through the limit of whole replies, like read_all.
  while (body.size() < wholeReplyLimit) {
    std::size_t n = co_await reply->read_some(chunk.get(), std::min(kListChunk, wholeReplyLimit - body.size()));
    if (n == 0) break;
    if (early && body.size() + n > body.capacity()) {
      reader.abandon();
      early = false;
    }
    body.append(chunk.get(), n);
    if (early) reader.more();
  }
  reader.finish();
  out.summaries = coreListSummaries(out.list.rows);
  co_return out;
}

// What the reply is built from; freed after the reply has gone out.
struct listWork {
  coreListRows core;
  std::vector<instanceState> stored;
  std::vector<payloadMap> sessions;  // hold the key texts of their rows
  std::vector<listRow> rows;
  std::string body;
};

// Build sessions without an instance lead and the owners' metadata, read on
// the blocking pool while the handler merges the rows.
struct sideReads {
  std::vector<payloadMap> sessions;
  std::exception_ptr sessionsFailed;
  ownerMetadataCache owners;
  qx::Event done;
};

// The forward caches synced from the same rows beside it (the port checks
// find owners in these caches; this process opens no listener). The merge
// leaves the stored states and the summaries as they are.
qx::awaitable<void> syncForwardCaches(std::shared_ptr<qx::Event> done, std::shared_ptr<sshForwardManager> forwarders,
                                      std::shared_ptr<const listWork> work) {
  co_await qx::run_blocking([&] { forwarders->syncCachesFromSources(work->stored, work->core.summaries); });
  done->set();
}

qx::awaitable<void> readSessionsAndOwners(std::shared_ptr<sideReads> out, std::shared_ptr<buildSessionStore> builds,
                                          std::set<std::string> used, std::vector<std::string> owners,
                                          std::string deployID) {
  co_await qx::run_blocking([&] {
    try {
      out->sessions = builds->listMissing(used);
    } catch (...) {
      out->sessionsFailed = std::current_exception();
      return;
    }
    for (const auto& row : out->sessions)
      if (row.is_object()) owners.push_back(detail::trimmedRowString(row, "owner_deploy_id"));
    resolveOwnerMetadataInto(out->owners, owners, deployID);
  });
  out->done.set();
}

// The rows merged, given their keys and written out (the part of GET /api/list after the core's
// rows and the local reads are in).
qx::awaitable<void> mergeAndReply(apiProxy& api, Request& req, ResponseWriter& w, std::shared_ptr<listWork> work,
                                  std::set<std::string> used, std::vector<std::string> owners,
                                  std::vector<char> listStored, std::vector<char> listCore,
                                  std::map<std::string, listRow*>& coreByName,
                                  std::shared_ptr<catalogListing>& listing, localReads& local, bool refreshSSH) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<instanceState>& stored = work->stored;
  std::vector<listRow>& items = work->core.list.rows;
  auto side = std::make_shared<sideReads>();
  {
    qx::awaitable<void> sideTask =
        readSessionsAndOwners(side, api.builds, used, std::move(owners), std::string(api.states->deployID()));
    qx::spawn_on(ex, std::move(sideTask), "list sessions and owners");
  }
  std::shared_ptr<qx::Event> synced;
  if (api.forwarders) {
    synced = std::make_shared<qx::Event>();
    qx::awaitable<void> syncTask = syncForwardCaches(synced, api.forwarders, work);
    qx::spawn_on(ex, std::move(syncTask), "list forward caches");
  }

  std::vector<listRow>& rows = work->rows;
  rows.reserve(stored.size() + items.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!listStored[i]) continue;
    const auto& s = stored[i];
    auto it = coreByName.find(s.Name);
    listRow row;
    if (it == coreByName.end()) {
      s.addListKeysTo(row);
    } else {
      // The core's values win; the stored keys it lacks are added.
      row = std::move(*it->second);
      s.addListKeysTo(row);
      row.set("enable_ssh", s.EnableSSH);
      row.set("ssh_port", s.SSHPort);
      row.set("ssh_forward_enabled", s.SSHForwardEnabled);
      row.set("ssh_forward_port", s.SSHForwardPort);
      row.set("ssh_forward_target_port", s.effectiveSSHForwardTargetPort());
      row.set("ssh_forward_target_selector", s.SSHForwardTarget);
      row.set("vostrel_enabled", s.VostrelEnabled);
      row.set("mount_clientfs", s.MountClientFS);
      row.set("webshell_provider", s.WebshellProvider.toJSON());
    }
    rows.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (listCore[i]) rows.push_back(std::move(items[i]));

  // The build sessions lead the rows; then every row gets its owner's keys.
  co_await side->done.wait();
  if (synced) co_await synced->wait();
  if (side->sessionsFailed) {
    qx::awaitable<void> rethrow = [](std::exception_ptr e) -> qx::awaitable<void> {
      std::rethrow_exception(e);
      co_return;
    }(side->sessionsFailed);
    auto err = co_await tryStep(std::move(rethrow));
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  work->sessions = std::move(side->sessions);
  std::vector<listRow> sessionRows;
  sessionRows.reserve(work->sessions.size());
  for (auto& session : work->sessions) sessionRows.emplace_back(session);
  rows.insert(rows.begin(), std::make_move_iterator(sessionRows.begin()), std::make_move_iterator(sessionRows.end()));
  // Owners only a merged row names (none today) are read now.
  if (auto missing = unresolvedListRowOwners(rows, side->owners); !missing.empty()) {
    std::string deployID(api.states->deployID());
    co_await qx::run_blocking([&] { resolveOwnerMetadataInto(side->owners, missing, deployID); });
  }
  applyListRowOwnerMetadata(rows, side->owners);

  std::map<std::string, sshServiceRuntimeEntry> sshRuntime;
  std::optional<stepError> sshRuntimeErr;
  if (refreshSSH) {
    co_await refreshOwnedSSHRuntimeStates(api, req.ctx, rows);
    // Read after the refresh, which writes the store.
    if (api.sshRuntime) sshRuntimeErr = co_await tryBlocking([&] { sshRuntime = api.sshRuntime->load(); });
  } else if (local.sshRuntimeRead) {
    sshRuntime = std::move(local.sshRuntime);
    sshRuntimeErr = std::move(local.sshRuntimeErr);
  }
  if (sshRuntimeErr) qx::logf("quenlix hux ssh runtime load failed: %s", sshRuntimeErr->text.c_str());

  std::string displayHost = resolveDisplaySSHHost();
  std::vector<listRow*> named;
  named.reserve(rows.size());
  for (auto& row : rows)
    if (!rowText(row, "name").empty()) named.push_back(&row);
  // Named rows of build sessions alone: listed now.
  if (!named.empty() && !listing) {
    listing = std::make_shared<catalogListing>();
    co_await listCatalogInto(listing, req.ctx, &req.headers);
  }
  if (listing) co_await listing->done.wait();
  for (listRow* row : named)
    addSSHAndProviderKeys(api, *row, displayHost, listing->catalog, local.forwardRuntime, sshRuntime);

  // The reply is about half again the core's body: one buffer, grown rarely.
  std::string& body = work->body;
  body.reserve(work->core.list.body.size() + work->core.list.body.size() / 2 + 4096);
  encodeListRows(body, rows, qx::HtmlEscape::escape);
  co_await qx::http::write_all(w, kInstanceOK, "application/json; charset=utf-8", body);
  // Some ten thousand nodes: freed once the reply has ended.
  qx::release_later(ex, std::move(work));
}

}  // namespace

qx::awaitable<void> handleList(apiProxy& api, Request& req, ResponseWriter& w) {
  // A state a create left unconfirmed is listed (or hidden) only once the core has settled it.
  co_await settleCreateRecords(api, req.ctx, &req.headers);
  // The local files are read while the core answers; a failed read of the
  // stored states still comes first.
  const bool refreshSSH = !qx::env_switch("QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH");
  auto local = std::make_shared<localReads>();
  // Named before they meet a co_await (g++ 12 loses such temporaries).
  std::shared_ptr<sshServiceRuntimeStore> sshStore;
  if (!refreshSSH) sshStore = api.sshRuntime;
  auto ex = co_await boost::asio::this_coro::executor;
  qx::awaitable<void> reads = readLocal(local, api.states, api.forwarders, sshStore);
  qx::spawn_on(ex, std::move(reads), "list local files");
  auto work = std::make_shared<listWork>();
  coreListRows& core = work->core;
  auto coreErr = co_await tryStepValue(listCoreRows(api, req.ctx, &req.headers), core);
  co_await local->done.wait();
  std::vector<instanceState>& stored = work->stored;
  stored = std::move(local->states);
  if (local->err) {
    co_await replyInstanceError(w, instanceErrorKind::local, local->err->text);
    co_return;
  }
  if (coreErr) {
    co_await replyInstanceError(w, instanceErrorKind::core, coreErr->text);
    co_return;
  }
  std::vector<listRow>& items = core.list.rows;
  // Each core row is merged into its stored row, or listed alone (members
  // moved, nothing copied). A stored row is listed when the core has it or
  // it names a root file system; a core row when no listed row has its name.
  std::vector<std::string> coreNames;
  coreNames.reserve(items.size());
  std::map<std::string, listRow*> coreByName;
  for (auto& item : items) {
    coreNames.emplace_back(rowText(item, "name"));
    if (!coreNames.back().empty()) coreByName[coreNames.back()] = &item;
  }
  std::set<std::string> used;
  std::vector<char> listStored(stored.size(), 0), listCore(items.size(), 0);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& s = stored[i];
    // A create running here stores its state before the core has the instance: until the core
    // lists it, its build session is the row.
    if (!coreByName.count(s.Name) && (qx::trim_space(s.RootfsPath).empty() || activeInstanceCreates().busy(s.Name)))
      continue;
    listStored[i] = 1;
    used.insert(s.Name);
  }
  std::vector<std::string> owners;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!used.insert(coreNames[i]).second) continue;
    listCore[i] = 1;
  }
  for (const auto& item : items)
    if (item.is_object()) owners.push_back(rowText(item, "owner_deploy_id"));

  // The catalogue is listed beside the merge when a listed row is named (every named row needs
  // it); it reads the request's headers, so the reply waits for it however it ends.
  bool named = false;
  for (std::size_t i = 0; i < stored.size() && !named; ++i)
    named = listStored[i] && !qx::trim_space(stored[i].Name).empty();
  for (std::size_t i = 0; i < items.size() && !named; ++i) named = listCore[i] && !coreNames[i].empty();
  std::shared_ptr<catalogListing> listing;
  if (named) {
    listing = std::make_shared<catalogListing>();
    qx::awaitable<void> task = listCatalogInto(listing, req.ctx, &req.headers);
    qx::spawn_on(ex, std::move(task), "list provider catalogue");
  }
  std::exception_ptr failed;
  qx::awaitable<void> rest = mergeAndReply(api, req, w, work, std::move(used), std::move(owners), std::move(listStored),
                                           std::move(listCore), coreByName, listing, *local, refreshSSH);
  try {
    co_await std::move(rest);
  } catch (...) {
    failed = std::current_exception();
  }
  if (listing) co_await listing->done.wait();
  if (failed) std::rethrow_exception(failed);
}

qx::awaitable<void> handleOwnerIcon(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string deployID(qx::trim_space(req.query("deploy_id")));
  std::optional<stepError> bad = co_await tryBlocking([&] { validateOwnerDeployID(deployID); });
  if (bad) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, bad->text);
    co_return;
  }
  std::string path = resolveOwnerIconPath(deployID);
  if (path.empty()) {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  co_await qx::http::serve_file(req, w, path);
}

}  // namespace qx::admin

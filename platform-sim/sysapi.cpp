/*
 * Answers user, end-device and package calls from one in-memory State held by Simulator. Each
 * handler first logs its call through record, then takes the simulator's mu before it reads or
 * changes the lists. load_seed builds the starting State from JSON, and Install turns a downloaded
 * zip into an application entry by way of manifest_from_package. The service objects hold a
 * reference back to the Simulator that owns them, so it must outlive any server they are
 * registered with.
 */
#include "sysapi.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace sim::sysapi {

namespace {

// These spell the gRPC path up to its last slash, so a handler adds just the method name, as in
// "/cloud.morvith.apis.sys.PackageManager/Install". They are used for the call log; gRPC itself
// routes by the generated service classes.
const std::string kUserManager = "/cloud.morvith.apis.common.UserManager/";
const std::string kEndDevices = "/cloud.morvith.apis.common.EndDeviceService/";
const std::string kPackages = "/cloud.morvith.apis.sys.PackageManager/";

// Writes the JSON value out again as text for protobuf's own JSON parser. Its default options
// reject unknown fields, so a misspelled key in the seed is an error and not silently dropped.
template <class M>
M from_json(const nlohmann::json& j, const char* what) {
  M m;
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &m);
  if (!st.ok()) throw std::runtime_error(std::string("seed: bad ") + what + ": " + std::string(st.message()));
  return m;
}

std::string to_json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  // Without this option a field such as app_id would be logged as appId.
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

// A missing key gives an empty string, which the caller cannot tell from an empty value. The copy
// goes by length because a gRPC string_ref promises no terminating zero.
std::string metadata_value(const grpc::ServerContext& ctx, const std::string& key) {
  auto it = ctx.client_metadata().find(key);
  if (it == ctx.client_metadata().end()) return {};
  return std::string(it->second.data(), it->second.size());
}

class Users final : public common::UserManager::Service {
 public:
  explicit Users(Simulator& s) : s_(s) {}
  grpc::Status ListUIDs(grpc::ServerContext* ctx, const common::ListUIDsRequest* req,
                        common::ListUIDsReply* reply) override {
    // Logged before mu is taken: record has a lock of its own, so the state stays free during the
    // file write, and a call that ends in an error is on record too.
    s_.record(*ctx, kUserManager + "ListUIDs", *req);
    std::lock_guard lock(s_.mu);
    for (const auto& u : s_.state.users) reply->add_uids(u.uid());
    return grpc::Status::OK;
  }
  grpc::Status QueryUserInfo(grpc::ServerContext* ctx, const common::UserID* req, common::UserInfo* reply) override {
    s_.record(*ctx, kUserManager + "QueryUserInfo", *req);
    std::lock_guard lock(s_.mu);
    // The first match wins; load_seed does not refuse two users with the same uid.
    for (const auto& u : s_.state.users) {
      if (u.uid() == req->uid()) {
        *reply = u;
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "user " + req->uid() + " not found");
  }

 private:
  Simulator& s_;
};

class Devices final : public common::EndDeviceService::Service {
 public:
  explicit Devices(Simulator& s) : s_(s) {}
  grpc::Status ListEndDevices(grpc::ServerContext* ctx, const common::ListEndDeviceRequest* req,
                              common::ListEndDeviceReply* reply) override {
    s_.record(*ctx, kEndDevices + "ListEndDevices", *req);
    std::lock_guard lock(s_.mu);
    // One uid may own several entries. A uid without devices gets an empty list and OK, where
    // QueryUserInfo would answer NOT_FOUND.
    for (const auto& d : s_.state.devices) {
      if (d.uid == req->uid()) *reply->add_devices() = d.device;
    }
    return grpc::Status::OK;
  }

 private:
  Simulator& s_;
};

class Packages final : public sys::PackageManager::Service {
 public:
  explicit Packages(Simulator& s) : s_(s) {}

  grpc::Status QueryApplication(grpc::ServerContext* ctx, const sys::QueryApplicationRequest* req,
                                sys::QueryApplicationResponse* reply) override {
    s_.record(*ctx, kPackages + "QueryApplication", *req);
    std::lock_guard lock(s_.mu);
    const auto& only = req->todo_remove_appid_list();
    for (const auto& app : s_.state.apps) {
      // An empty id list means no filter. With ids given, just the installed ones among them are
      // returned, and an id that is not installed is passed over without an error.
      if (!only.empty() && std::find(only.begin(), only.end(), app.appid()) == only.end()) continue;
      *reply->add_info_list() = app;
    }
    return grpc::Status::OK;
  }

  // Downloads and parses the package before taking mu, so a slow download does not hold up the
  // other calls. The state is changed at the very end, so a refused install leaves the application
  // list as it was.
  grpc::Status Install(grpc::ServerContext* ctx, const sys::InstallRequest* req,
                       google::protobuf::Empty*) override {
    s_.record(*ctx, kPackages + "Install", *req);
    if (req->url().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "url is required");
    std::string manifest_text;
    try {
      std::string bytes = s_.download(req->url());
      manifest_text = manifest_from_package(bytes);
    } catch (const std::exception& e) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, e.what());
    }
    std::string package, name, version, subdomain;
    try {
      YAML::Node m = YAML::Load(manifest_text);
      // A missing key leaves its string empty. A key that holds a map or a list fails the
      // conversion to text and ends in FAILED_PRECONDITION.
      if (m["package"]) package = m["package"].as<std::string>();
      if (m["name"]) name = m["name"].as<std::string>();
      if (m["version"]) version = m["version"].as<std::string>();
      if (m["application"] && m["application"]["subdomain"])
        subdomain = m["application"]["subdomain"].as<std::string>();
    } catch (const std::exception& e) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string("invalid manifest.yml: ") + e.what());
    }
    // Presence decides, not content: an appid sent as an empty string still replaces the
    // manifest's package and is then refused. In the same way an empty title or subdomain in the
    // request clears the manifest's.
    std::string appid = req->has_appid() ? req->appid() : package;
    if (appid.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "package id is missing");
    if (req->has_title()) name = req->title();
    if (req->has_subdomain()) subdomain = req->subdomain();

    sys::AppInfo app;
    app.set_appid(appid);
    app.set_status(sys::Installed);
    app.set_instance_status(sys::Status_Running);
    if (!version.empty()) app.set_version(version);
    app.set_title(name);
    std::lock_guard lock(s_.mu);
    // With the default box_domain, subdomain "notes" gives "notes.box.test"; without a subdomain
    // the appid takes its place. The subdomain field itself then stays empty.
    app.set_domain((subdomain.empty() ? appid : subdomain) + "." + s_.state.box_domain);
    app.set_deploy_id(appid);
    app.set_subdomain(subdomain);
    app.set_owner(metadata_value(*ctx, "x_qorapi_uid"));
    auto& apps = s_.state.apps;
    // Installing an appid again overwrites its entry in place, so it keeps its position and the
    // list gains no second one.
    auto it = std::find_if(apps.begin(), apps.end(), [&](const sys::AppInfo& a) { return a.appid() == appid; });
    if (it != apps.end())
      *it = app;
    else
      apps.push_back(app);
    return grpc::Status::OK;
  }

  grpc::Status Uninstall(grpc::ServerContext* ctx, const sys::UninstallRequest* req,
                         google::protobuf::Empty*) override {
    s_.record(*ctx, kPackages + "Uninstall", *req);
    std::lock_guard lock(s_.mu);
    auto& apps = s_.state.apps;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const sys::AppInfo& a) { return a.appid() == req->appid(); });
    if (it == apps.end())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "application " + req->appid() + " is not installed");
    apps.erase(it);
    return grpc::Status::OK;
  }

 private:
  Simulator& s_;
};

}  // namespace

// Absent lists count as empty and an absent box_domain keeps the State default. Any bad entry
// throws, so the caller never gets a half-filled state.
State load_seed(const std::string& json_text) {
  State st;
  nlohmann::json j = nlohmann::json::parse(json_text);
  if (!j.is_object()) throw std::runtime_error("seed: not a JSON object");
  if (j.contains("box_domain")) st.box_domain = j["box_domain"].get<std::string>();
  for (const auto& u : j.value("users", nlohmann::json::array())) st.users.push_back(from_json<common::UserInfo>(u, "user"));
  for (const auto& a : j.value("applications", nlohmann::json::array()))
    st.apps.push_back(from_json<sys::AppInfo>(a, "application"));
  for (const auto& d : j.value("end_devices", nlohmann::json::array())) {
    DeviceEntry e;
    e.uid = d.value("uid", "");
    // An entry without "device" is kept, with an empty EndDevice.
    e.device = from_json<common::EndDevice>(d.value("device", nlohmann::json::object()), "end device");
    st.devices.push_back(std::move(e));
  }
  return st;
}

std::string manifest_from_package(const std::string& bytes) {
  struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  // Zip is the one format enabled, so a tar file is refused although libarchive could read it.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("package is not a zip archive: ") + archive_error_string(a.get()));
  archive_entry* entry = nullptr;
  std::optional<std::string> manifest;
  bool has_package_file = false;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the entry is still usable, so only worse results end the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      throw std::runtime_error(std::string("package is not a zip archive: ") + archive_error_string(a.get()));
    std::string_view name = archive_entry_pathname(entry);
    if (name == "package.yml") has_package_file = true;
    // Names must match exactly, so "sub/manifest.yml" does not count. Data left unread here is
    // skipped by the next header call.
    if (name != "manifest.yml") continue;
    std::string text;
    char buf[8192];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw std::runtime_error(std::string("package: manifest.yml: ") + archive_error_string(a.get()));
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // The cap is 1,048,576 bytes of unpacked text. It is checked after each chunk, so a small
      // zip that inflates hugely is stopped at most 8192 bytes past it.
      if (text.size() > (1u << 20)) throw std::runtime_error("package: manifest.yml is too large");
    }
    // The walk goes on, since package.yml may come later. If manifest.yml occurs twice, the last
    // one counts.
    manifest = std::move(text);
  }
  // A package carries both documents.
  if (!manifest) throw std::runtime_error("package holds no manifest.yml");
  if (!has_package_file) throw std::runtime_error("package holds no package.yml");
  return *manifest;
}

Simulator::Simulator(State s, Downloader d, std::string calls_log_path)
    : state(std::move(s)), download(std::move(d)), calls_log_path_(std::move(calls_log_path)) {
  users_ = std::make_unique<Users>(*this);
  devices_ = std::make_unique<Devices>(*this);
  packages_ = std::make_unique<Packages>(*this);
}

void Simulator::record(const grpc::ServerContext& ctx, const std::string& method,
                       const google::protobuf::Message& request) {
  // The ordered type keeps the keys as inserted: method, metadata, request.
  nlohmann::ordered_json line;
  line["method"] = method;
  nlohmann::ordered_json md = nlohmann::ordered_json::object();
  for (const auto& [k, v] : ctx.client_metadata()) md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
  line["metadata"] = md;
  line["request"] = nlohmann::ordered_json::parse(to_json(request));
  // Compact output keeps the record on one line. Metadata may hold bytes that are not UTF-8; the
  // default handler would throw on them, this one puts in replacement characters.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stderr, "platform-sysapi: %s\n", method.c_str());
  if (calls_log_path_.empty()) return;
  std::lock_guard lock(log_mu_);
  // The stream is opened for each call and closed before log_mu_ is released, so the line has left
  // the process's buffer when the handler goes on to reply.
  std::ofstream out(calls_log_path_, std::ios::app);
  out << text << '\n';
}

}  // namespace sim::sysapi

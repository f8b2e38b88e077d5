// Simulated platform system API: the few services of the platform's gRPC API
// that the system calls (users, end devices, package manager), built from our
// own schemas, with an in-memory state seeded from a JSON file and a log of
// every call it received with its metadata.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>
#include <nlohmann/json.hpp>

#include "common/end_device.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"

namespace sim::sysapi {

namespace common = cloud::morvith::apis::common;
namespace sys = cloud::morvith::apis::sys;

struct DeviceEntry {
  std::string uid;  // the user the device is bound to
  common::EndDevice device;
};

struct State {
  std::string box_domain = "box.test";
  std::vector<common::UserInfo> users;   // in ListUIDs order
  std::vector<sys::AppInfo> apps;        // installed applications
  std::vector<DeviceEntry> devices;
};

// Seed file: {"box_domain", "users": [UserInfo JSON], "applications": [AppInfo JSON],
// "end_devices": [{"uid", "device": EndDevice JSON}]}. Throws on a bad file.
State load_seed(const std::string& json_text);

// Fetches a package URL; returns the body or throws with the reason.
using Downloader = std::function<std::string(const std::string& url)>;

// Checks that bytes are a zip archive holding "manifest.yml" and returns the
// manifest's text; throws with the reason otherwise.
std::string manifest_from_package(const std::string& bytes);

class Simulator {
 public:
  Simulator(State state, Downloader download, std::string calls_log_path);

  grpc::Service* users() { return users_.get(); }
  grpc::Service* devices() { return devices_.get(); }
  grpc::Service* packages() { return packages_.get(); }

  // Appends one JSON line for a call: {"method", "metadata": {key: value},
  // "request": message JSON}. Written before the reply goes out.
  void record(const grpc::ServerContext& ctx, const std::string& method, const google::protobuf::Message& request);

  std::mutex mu;
  State state;  // guarded by mu
  Downloader download;

 private:
  std::string calls_log_path_;
  std::mutex log_mu_;
  std::unique_ptr<grpc::Service> users_, devices_, packages_;
};

}  // namespace sim::sysapi

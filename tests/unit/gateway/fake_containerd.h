// An in-process gRPC server on a Unix socket standing in for containerd's Images service: answers
// List with the images or the status it is given, and keeps the namespace each request carried.
#pragma once

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/proto/containerd_images.grpc.pb.h"

namespace zorv::test {

class FakeContainerd final : public containerd::services::images::v1::Images::Service {
 public:
  explicit FakeContainerd(const std::filesystem::path& socket) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("cannot serve gRPC on " + socket.string());
  }
  ~FakeContainerd() override { stop(); }

  void stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // What List answers from now on.
  void answer(grpc::Status status, std::vector<std::string> image_names = {}) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    names_ = std::move(image_names);
  }

  // The containerd-namespace value of each List request, "(none)" where it was missing.
  std::vector<std::string> namespaces() const {
    std::lock_guard lock(mutex_);
    return namespaces_;
  }

  grpc::Status List(grpc::ServerContext* context,
                    const containerd::services::images::v1::ListImagesRequest* request,
                    containerd::services::images::v1::ListImagesResponse* response) override {
    std::lock_guard lock(mutex_);
    const auto& metadata = context->client_metadata();
    auto [first, last] = metadata.equal_range("containerd-namespace");
    std::string ns =
        first == last ? "(none)" : std::string(first->second.data(), first->second.size());
    if (first != last && std::next(first) != last) ns += " (repeated)";
    namespaces_.push_back(ns);
    filters_seen_ += request->filters_size();
    for (const auto& name : names_) response->add_images()->set_name(name);
    return status_;
  }

  int filters_seen() const {
    std::lock_guard lock(mutex_);
    return filters_seen_;
  }

 private:
  mutable std::mutex mutex_;
  grpc::Status status_ = grpc::Status::OK;
  std::vector<std::string> names_;
  std::vector<std::string> namespaces_;
  int filters_seen_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zorv::test

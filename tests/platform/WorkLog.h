// Test helper: records a component's work events as short texts ("begin r 10", "work r 4",
// "end r") together with the sender of each.
#pragma once

#include <string>
#include <vector>

#include "platform/core/IdComponent.h"

struct WorkLog {
  explicit WorkLog(idimap::TIdComponent& component) {
    component.OnWorkBegin = [this](idimap::TObject* sender, idimap::TWorkMode mode, int64_t max) {
      Add(sender, "begin " + Mode(mode) + " " + std::to_string(max));
    };
    component.OnWork = [this](idimap::TObject* sender, idimap::TWorkMode mode, int64_t count) {
      Add(sender, "work " + Mode(mode) + " " + std::to_string(count));
    };
    component.OnWorkEnd = [this](idimap::TObject* sender, idimap::TWorkMode mode) {
      Add(sender, "end " + Mode(mode));
    };
  }
  WorkLog(const WorkLog&) = delete;
  WorkLog& operator=(const WorkLog&) = delete;

  std::vector<std::string> Events;
  std::vector<idimap::TObject*> Senders;

 private:
  static std::string Mode(idimap::TWorkMode mode) { return mode == idimap::wmRead ? "r" : "w"; }
  void Add(idimap::TObject* sender, std::string event) {
    Events.push_back(std::move(event));
    Senders.push_back(sender);
  }
};

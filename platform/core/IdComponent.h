// Components of the transport pack, with work reporting.
#pragma once

#include <cstdint>
#include <functional>

#include "../rtl/Component.h"

namespace idimap {

enum TWorkMode { wmRead = 0, wmWrite = 1 };

using TWorkBeginEvent =
    std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

class TIdBaseComponent : public TComponent {
 public:
  using TComponent::TComponent;
};

class TIdInitializerComponent : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
};

// Work reporting. With WorkRedirect set, every report is passed on unchanged to it; otherwise
// the component keeps per mode a nesting level, the expected total and the running total, and
// fires its events on the outermost begin, on each step and on the outermost end.
class TIdComponent : public TIdInitializerComponent {
 public:
  using TIdInitializerComponent::TIdInitializerComponent;

  void ReportWorkBegin(TWorkMode mode, int64_t countMax);
  void ReportWork(TWorkMode mode, int64_t count);
  void ReportWorkEnd(TWorkMode mode);

  TIdComponent* WorkRedirect = nullptr;
  TWorkBeginEvent OnWorkBegin;
  TWorkEvent OnWork;
  TWorkEndEvent OnWorkEnd;

 private:
  struct WorkState {
    int level = 0;
    int64_t max = 0;
    int64_t count = 0;
  };
  WorkState work_[2];
};

}  // namespace idimap

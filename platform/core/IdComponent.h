/// \file
/// Components of the transport pack, with work reporting.
#pragma once

#include <cstdint>
#include <functional>

#include "../rtl/Component.h"

namespace idimap {

/// The direction of a piece of work.
enum TWorkMode {
  wmRead = 0,  ///< bytes received
  wmWrite = 1  ///< bytes sent
};

/// Fired on the outermost ReportWorkBegin: the component that reports, the mode and the
/// expected total (0 when not known).
using TWorkBeginEvent =
    std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
/// Fired on each ReportWork inside a piece of work, with the running total of the mode.
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
/// Fired on the outermost ReportWorkEnd.
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

/// The base of the transport pack's components.
class TIdBaseComponent : public TComponent {
 public:
  using TComponent::TComponent;
};

/// The level between TIdBaseComponent and TIdComponent; adds nothing to its base.
class TIdInitializerComponent : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
};

/// Work reporting. With WorkRedirect set, every report is passed on unchanged to it; otherwise
/// the component keeps per mode a nesting level, the expected total and the running total, and
/// fires its events on the outermost begin, on each step and on the outermost end.
class TIdComponent : public TIdInitializerComponent {
 public:
  using TIdInitializerComponent::TIdInitializerComponent;

  /// Starts a piece of work in mode with countMax bytes expected (0: not known). Only the
  /// outermost begin resets the running total and fires OnWorkBegin; inner ones nest.
  void ReportWorkBegin(TWorkMode mode, int64_t countMax);
  /// Adds count bytes to the running total of mode and fires OnWork with it; ignored outside a
  /// piece of work.
  void ReportWork(TWorkMode mode, int64_t count);
  /// Ends a piece of work in mode; the outermost end fires OnWorkEnd, after the nesting level
  /// has dropped, so a handler that raises leaves the count consistent. An end without a begin
  /// is ignored.
  void ReportWorkEnd(TWorkMode mode);

  /// The component every report goes to instead, unchanged; nullptr (the default) for none.
  TIdComponent* WorkRedirect = nullptr;
  /// See TWorkBeginEvent; empty by default.
  TWorkBeginEvent OnWorkBegin;
  /// See TWorkEvent; empty by default.
  TWorkEvent OnWork;
  /// See TWorkEndEvent; empty by default.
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

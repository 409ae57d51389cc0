/*
 * Counts nested work reports per mode and fires events for the outermost pair, or passes
 * everything to WorkRedirect.
 */
#include "IdComponent.h"

namespace idimap {

void TIdComponent::ReportWorkBegin(TWorkMode mode, int64_t countMax) {
  if (WorkRedirect != nullptr) {
    WorkRedirect->ReportWorkBegin(mode, countMax);
    return;
  }
  WorkState& state = work_[mode];
  // Nested begins raise the level from 1 to 2 and keep the running count and maximum.
  if (++state.level == 1) {
    state.max = countMax;
    state.count = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, countMax);
  }
}

void TIdComponent::ReportWork(TWorkMode mode, int64_t count) {
  if (WorkRedirect != nullptr) {
    WorkRedirect->ReportWork(mode, count);
    return;
  }
  WorkState& state = work_[mode];
  if (state.level == 0) return;
  state.count += count;
  // Listeners get the total: reports of 100 and 50 arrive as 100 and 150.
  if (OnWork) OnWork(this, mode, state.count);
}

void TIdComponent::ReportWorkEnd(TWorkMode mode) {
  if (WorkRedirect != nullptr) {
    WorkRedirect->ReportWorkEnd(mode);
    return;
  }
  WorkState& state = work_[mode];
  const bool outermost = state.level == 1;
  // An end without a begin leaves the level at 0 and fires nothing.
  if (state.level > 0) --state.level;
  // The level drops before the event, so a handler that raises leaves the count consistent.
  if (outermost && OnWorkEnd) OnWorkEnd(this, mode);
}

}  // namespace idimap

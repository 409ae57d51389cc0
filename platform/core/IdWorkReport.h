/// \file
/// One piece of work between ReportWorkBegin and ReportWorkEnd.
#pragma once

#include <cstdint>
#include <utility>

#include "../rtl/IdFinally.h"
#include "IdComponent.h"

namespace idimap {

/// Reports ReportWorkBegin(mode, countMax) on component, runs body, and reports
/// ReportWorkEnd(mode) on every path out of it. When body raises, the end is reported before the
/// exception goes on; an end handler that raises then replaces that exception (a destructor
/// could not let it out, so this is a scoped call rather than a guard object).
template <class Body>
void WithWorkReport(TIdComponent& component, TWorkMode mode, int64_t countMax, Body&& body) {
  component.ReportWorkBegin(mode, countMax);
  RunThenAlways(std::forward<Body>(body), [&] { component.ReportWorkEnd(mode); });
}

}  // namespace idimap

/*
 * Stands in for the count operation: each call is logged with its arguments and the cursor state
 * before the stored answer runs, so an answer that throws still leaves its entry. Answer and log
 * are process-wide, so tests call Reset() between uses.
 */
#include "InboxCountDouble.h"

#include <QGuiApplication>
#include <utility>

using namespace idimap;

namespace countdouble {
namespace {

std::function<int32_t()>& Answerer() {
  static std::function<int32_t()> answer;
  return answer;
}

std::vector<Call>& Log() {
  static std::vector<Call> calls;
  return calls;
}

}  // namespace

void Answer(std::function<int32_t()> answer) {
  Answerer() = std::move(answer);
}

const std::vector<Call>& Calls() {
  return Log();
}

void Reset() {
  Answerer() = nullptr;
  Log().clear();
}

}  // namespace countdouble

int32_t GetInboxMessageCount(const String& userName, const String& password) {
  const QCursor* cursor = QGuiApplication::overrideCursor();
  countdouble::Log().push_back(
      {userName, password, cursor != nullptr && cursor->shape() == Qt::WaitCursor});
  return countdouble::Answerer() ? countdouble::Answerer()() : 0;
}

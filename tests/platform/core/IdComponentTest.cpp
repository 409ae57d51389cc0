/*
 * Drives the work reports of TIdComponent by hand and compares the events that arrive with the
 * expected sequence. A read and a write report each have their own nesting depth and running
 * total; events fire for the outermost level, and work is passed on as the total so far. WorkLog
 * installs the handlers, so it is created before the first report.
 */
#include "platform/core/IdComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WorkLog.h"

using namespace idimap;

namespace {

TEST(IdComponentTest, OuterLevelFiresBeginAndEndWorkAddsUp) {
  TIdComponent component;
  WorkLog log(component);
  component.ReportWork(wmRead, 5);  // no level open: nothing
  component.ReportWorkBegin(wmRead, 100);
  component.ReportWork(wmRead, 30);
  // The inner 20 is added to the outer total, so the reports read 30, 30 + 20 = 50 and 50 + 50 =
  // 100.
  component.ReportWorkBegin(wmRead, 7);  // nested: no begin, the expected total stays
  component.ReportWork(wmRead, 20);
  component.ReportWorkEnd(wmRead);  // nested: no end
  component.ReportWork(wmRead, 50);
  component.ReportWorkEnd(wmRead);
  component.ReportWork(wmRead, 1);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 100", "work r 30", "work r 50",
                                                  "work r 100", "end r"}));
}

TEST(IdComponentTest, ModesAreKeptApart) {
  TIdComponent component;
  WorkLog log(component);
  component.ReportWorkBegin(wmWrite, 10);
  component.ReportWork(wmRead, 3);  // read has no level open
  component.ReportWork(wmWrite, 4);
  component.ReportWorkBegin(wmRead, 0);
  component.ReportWork(wmRead, 3);
  // Ends the write report while the read report is still open, which must leave the latter alone.
  component.ReportWorkEnd(wmWrite);
  component.ReportWorkEnd(wmRead);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin w 10", "work w 4", "begin r 0", "work r 3",
                                                  "end w", "end r"}));
}

TEST(IdComponentTest, ExtraEndNeverDropsBelowZero) {
  TIdComponent component;
  WorkLog log(component);
  // If these two took the depth to -2, the next begin would raise it to -1 and not count as
  // outermost.
  component.ReportWorkEnd(wmRead);
  component.ReportWorkEnd(wmRead);
  component.ReportWorkBegin(wmRead, 2);  // still the outermost begin
  component.ReportWork(wmRead, 2);
  component.ReportWorkEnd(wmRead);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 2", "work r 2", "end r"}));
}

// The total starts at zero with each outermost begin: the second report gives 5, not 3 + 5 = 8.
TEST(IdComponentTest, SecondReportStartsTheRunningTotalAgain) {
  TIdComponent component;
  WorkLog log(component);
  for (int64_t size : {3, 5}) {
    component.ReportWorkBegin(wmRead, size);
    component.ReportWork(wmRead, size);
    component.ReportWorkEnd(wmRead);
  }
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 3", "work r 3", "end r", "begin r 5",
                                                  "work r 5", "end r"}));
}

TEST(IdComponentTest, RedirectChainPassesEverythingToTheLastComponent) {
  // handler -> client -> helper: only the helper, the end of the chain, counts and fires.
  TIdComponent handler, client, helper;
  WorkLog handlerLog(handler), clientLog(client), helperLog(helper);
  handler.WorkRedirect = &client;
  client.WorkRedirect = &helper;
  handler.ReportWorkBegin(wmRead, 8);
  handler.ReportWork(wmRead, 3);
  // Enters the chain in the middle and still adds to the same total at the helper: 3 + 5 = 8.
  client.ReportWork(wmRead, 5);
  handler.ReportWorkEnd(wmRead);
  EXPECT_TRUE(handlerLog.Events.empty());
  EXPECT_TRUE(clientLog.Events.empty());
  EXPECT_EQ(helperLog.Events,
            (std::vector<std::string>{"begin r 8", "work r 3", "work r 8", "end r"}));
  // The sender is the component that fires, not the one where the work was reported.
  EXPECT_EQ(helperLog.Senders, (std::vector<TObject*>(4, &helper)));

  // Without the redirect the client counts on its own again, from a closed level.
  client.WorkRedirect = nullptr;
  // The client has no level open yet, so this one is dropped.
  handler.ReportWork(wmRead, 1);
  handler.ReportWorkBegin(wmRead, 1);
  handler.ReportWork(wmRead, 1);
  handler.ReportWorkEnd(wmRead);
  EXPECT_EQ(clientLog.Events, (std::vector<std::string>{"begin r 1", "work r 1", "end r"}));
}

TEST(IdComponentTest, EndHandlerThatRaisesStillClosesTheLevel) {
  TIdComponent component;
  WorkLog log(component);
  // Takes the place of the log's own end handler, so no end event is recorded below.
  component.OnWorkEnd = [](TObject*, TWorkMode) { throw std::runtime_error("handler"); };
  component.ReportWorkBegin(wmRead, 1);
  EXPECT_THROW(component.ReportWorkEnd(wmRead), std::runtime_error);
  // If the level had stayed open after the exception, this begin would be nested and "begin r 2"
  // would not appear.
  component.ReportWorkBegin(wmRead, 2);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 1", "begin r 2"}));
}

}  // namespace

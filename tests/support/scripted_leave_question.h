#pragma once

#include "main/leave_question.h"

#include <QStringList>
#include <deque>

// Answers the screens' questions (leave, send again) from a script, and keeps what it was
// asked. An empty script answers no.
class ScriptedLeaveQuestion : public LeaveQuestion {
  public:
    std::deque<bool> answers;
    QStringList asked;

    QCoro::Task<bool> ask(const QString& question, const QString&, const QString&) override {
        asked << question;
        const bool stop = !answers.empty() && answers.front();
        if (!answers.empty())
            answers.pop_front();
        co_return stop;
    }
};

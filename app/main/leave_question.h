#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

// Asks whether to stop the uploads under way and leave (log out, quit). The application asks
// with a message box; tests put an answerer of their own in with setCurrent().
class LeaveQuestion {
  public:
    virtual ~LeaveQuestion() = default;

    // Completes with true when the user chose to stop (`stop` is that button's text, `stay` the
    // other's).
    virtual QCoro::Task<bool> ask(const QString& question, const QString& stop,
                                  const QString& stay) = 0;

    // The one the screens use: a message box unless one was set.
    static std::shared_ptr<LeaveQuestion> current();
    // Replaces it; nullptr brings back the message box.
    static void setCurrent(std::shared_ptr<LeaveQuestion> question);
};

// A message box on the active window, opened without a nested event loop and awaited.
class DialogLeaveQuestion : public LeaveQuestion {
  public:
    QCoro::Task<bool> ask(const QString& question, const QString& stop,
                          const QString& stay) override;
};

#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class UploadSessions;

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

    enum class Leaving { LogOut, Quit };
    struct Texts {
        QString question;
        QString stop;
        QString stay;
    };
    // What to ask before leaving the sessions as they are: about the uploads while a run goes
    // on (a watched folder's run of new photos too), about the watch while folders are only
    // watched, and nothing while nothing goes on.
    static std::optional<Texts> textsFor(const UploadSessions& sessions, Leaving leaving);
    // Asks with the current question when there is something to ask; true when the way is
    // clear (nothing to ask, or the user chose to stop).
    static QCoro::Task<bool> mayLeave(const UploadSessions& sessions, Leaving leaving);
};

// A message box on the active window, opened without a nested event loop and awaited.
class DialogLeaveQuestion : public LeaveQuestion {
  public:
    QCoro::Task<bool> ask(const QString& question, const QString& stop,
                          const QString& stay) override;
};

#pragma once

#include "screens/upload/folder_chooser.h"

#include <QStringList>
#include <deque>

// A folder chooser that answers from a script instead of showing a dialog. Each call takes
// the next answer (nullopt = the user cancelled); with no answer left it cancels. The prompts
// it was asked with are kept for checks.
class ScriptedFolderChooser : public FolderChooser {
  public:
    ScriptedFolderChooser() = default;
    explicit ScriptedFolderChooser(std::deque<std::optional<QString>> answers);

    void addAnswer(std::optional<QString> answer);

    QCoro::Task<std::optional<QString>> chooseFolder(const QString& prompt) override;

    QStringList prompts;

  private:
    std::deque<std::optional<QString>> answers_;
};

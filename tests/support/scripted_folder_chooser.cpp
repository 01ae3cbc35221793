/*
 * Hands out queued answers first in, first out, and records each prompt before looking at the
 * queue, so calls that find it empty are recorded too.
 */
#include "support/scripted_folder_chooser.h"

ScriptedFolderChooser::ScriptedFolderChooser(std::deque<std::optional<QString>> answers)
    : answers_(std::move(answers)) {}

void ScriptedFolderChooser::addAnswer(std::optional<QString> answer) {
    answers_.push_back(std::move(answer));
}

QCoro::Task<std::optional<QString>> ScriptedFolderChooser::chooseFolder(const QString& prompt) {
    prompts.append(prompt);
    std::optional<QString> answer;
    if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
    }
    co_return answer;
}

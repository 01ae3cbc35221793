#pragma once

#include "core/model/event/event.h"
#include "main/screen_state.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// State and logic of one Upload screen.
class UploadViewModel : public ScreenState {
    Q_OBJECT
public:
    explicit UploadViewModel(Event event, QWidget* parent = nullptr);

    const Event& event() const { return event_; }

    int fileCount = 0;
    bool fillThumbnails = true;
    bool isFolderSelected = false;
    std::optional<QByteArray> qrImage;
    QStringList files;
    double uploadProgress = 0.0;
    std::optional<QString> selectedDirectory;
    bool isUploading = false;
    bool isCancelRequested = false;
    QString uploadingFileName;
    int remainingCount = 0;

    QCoro::Task<void> pickFolderOnTap();
    void uploadButtonOnPress();
    QCoro::Task<void> compressImages(QString directory);
    QCoro::Task<void> compressAllImagesInDirectory(QString directory);
    void clearSelection();

private:
    Event event_;
};

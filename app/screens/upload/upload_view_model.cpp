#include "screens/upload/upload_view_model.h"

#include <utility>

UploadViewModel::UploadViewModel(Event event, QWidget* parent)
    : ScreenState(parent), event_(std::move(event)) {}

QCoro::Task<void> UploadViewModel::pickFolderOnTap() { co_return; }

void UploadViewModel::uploadButtonOnPress() {}

QCoro::Task<void> UploadViewModel::compressImages(QString directory) {
    co_await compressAllImagesInDirectory(std::move(directory));
}

QCoro::Task<void> UploadViewModel::compressAllImagesInDirectory(QString) { co_return; }

void UploadViewModel::clearSelection() {
    setState([this] {
        files.clear();
        isFolderSelected = false;
    });
}

#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>
#include <memory>
#include <optional>

class FolderChooser;

// The event's QR code as a 2000 x 2000 PNG, and its saving into a folder the user picks.
//
// An EventQrCode is a cheap, copyable handle on one rendering that runs on a worker thread.
// The Upload screen starts it when first shown (startRendering, returns at once) and keeps the
// handle; the QR button calls save(), which waits for a rendering that is still running.
// Coroutines copy the handle, so a discarded screen leaves nothing dangling behind.
class EventQrCode {
  public:
    // What a rendering gives: the PNG, or why the text could not be encoded.
    struct Rendering {
        QByteArray png;
        QString failure;
        bool encoded() const { return failure.isEmpty(); }
    };

    enum class SaveStatus {
        Saved,        // the PNG was written to path
        Cancelled,    // the user closed the folder chooser: nothing written
        NotEncodable, // the text cannot be a QR code: nothing written, failure says why
    };
    struct SaveOutcome {
        SaveStatus status = SaveStatus::Cancelled;
        QString path;
        QString failure;
    };

    static constexpr int imageSize = 2000;

    // Encodes text (UTF-8, one byte-mode segment, level L without boost, smallest version,
    // automatic mask) and draws it as the PNG. Pure and thread-safe; throws FormatError when
    // the text does not fit any version.
    static QByteArray renderPng(const QString& text);

    // renderPng on a worker thread, awaited. Throws FormatError like renderPng.
    static QCoro::Task<QByteArray> renderPngAsync(QString text);

    // The event title made into one safe file name on Linux, macOS and Windows, plus "_qr.png".
    static QString fileNameForTitle(const QString& title);

    // Replaces path with bytes atomically and flushes them to the storage device before the
    // new file takes the old one's place. Throws FileSystemError.
    static void writeFileFlushed(const QString& path, const QByteArray& bytes);

    // A handle on nothing: png() fails, save() reports NotEncodable.
    EventQrCode() = default;
    // Wraps a rendering made elsewhere (tests hold it back with a QPromise).
    explicit EventQrCode(QFuture<Rendering> rendering);

    // Starts rendering text on a worker thread and returns at once.
    static EventQrCode startRendering(const QString& text);

    bool isStarted() const;
    bool isFinished() const;
    // The PNG when the rendering finished and succeeded; nullopt otherwise.
    std::optional<QByteArray> pngIfReady() const;
    // Why the text could not be encoded, once the rendering finished and failed; nullopt otherwise.
    std::optional<QString> failureIfFinished() const;

    // Waits for the rendering; throws FormatError when the text could not be encoded.
    QCoro::Task<QByteArray> png() const;

    // Asks chooser for a folder (prompt: the text of "uploadView.qrPath"), waits for the PNG and
    // writes it there under fileNameForTitle(eventTitle), replacing an earlier file. When the
    // rendering has already failed the chooser is not opened. Throws FileSystemError when the
    // file cannot be written.
    QCoro::Task<SaveOutcome> save(std::shared_ptr<FolderChooser> chooser, QString eventTitle) const;

  private:
    std::optional<QFuture<Rendering>> rendering_;
};

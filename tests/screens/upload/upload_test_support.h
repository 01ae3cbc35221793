#pragma once

// Shared pieces of the Upload screen's tests: a signed-in local service, photo folders made in
// temporary directories, a recorder of the upload requests as they leave the client, and a
// recorder of the states a view model passes through.

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/model/auth/login_request.h"
#include "core/model/event/event.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "screens/upload/upload_view_model.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace upload_test {

// Points the one HTTP client at the service and signs in for real, which stores the token the
// client sends. Must run before the first request of the process.
inline void signIn(const LocalService& service) {
    ApiConstants::shared().baseUrl = service.baseUrl().toString();
    ApiConstants::shared().webUrl = service.webUrl().toString();
    ApiConstants::shared().extraCaFile = service.caFile();
    LoginRequest request;
    request.eposta = service.email();
    request.sifre = service.password();
    const LoginResponse reply = waitForTask(AuthService::shared().loginUser(request));
    if (!reply.token || reply.token->isEmpty()) {
        throw std::runtime_error("the sign-in gave no token");
    }
}

inline Event eventTitled(const QString& title) {
    const QList<Event> events = waitForTask(EventService::shared().fetchEvents());
    for (const Event& e : events) {
        if (e.etkinlikBaslik == title) {
            return e;
        }
    }
    throw std::runtime_error("no such event");
}

// Writes distinct photos (see photo_factory::photoFolder) and returns their paths in the order
// the folder lists them.
inline QStringList writePhotos(const QString& folder, const QStringList& names) {
    return DirectoryHelper::readPublicFilesInDirectory(photo_factory::photoFolder(folder, names));
}

// Every upload request as it leaves the client, read back from its JSON body, with the copy
// of the run's own (under its private name) that lay in "out" at that moment.
class RequestRecorder : public Interceptor {
  public:
    struct Upload {
        qint64 etkinlikId = 0;
        QString dosyaAdi;
        qint64 fotografBoyutu = 0;
        QString uzanti;
        QString resimYolu;
        QByteArray resimByte;   // base64 text as sent
        QByteArray dosyaBase64; // base64 text as sent
        bool copyExisted = false;
        QByteArray copyBytes;
    };

    QString folder; // the photo folder whose "out" is looked at
    QList<Upload> uploads;

    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override {
        if (request.method == "POST" && request.path.contains(QLatin1String("etkinlikresim")) &&
            request.body) {
            const auto body = nlohmann::json::parse(request.body->toStdString());
            Upload u;
            u.etkinlikId = body.at("EtkinlikId").get<qint64>();
            u.dosyaAdi = QString::fromStdString(body.at("DosyaAdi").get<std::string>());
            u.fotografBoyutu = body.at("FotografBoyutu").get<qint64>();
            u.uzanti = QString::fromStdString(body.at("Uzanti").get<std::string>());
            u.resimYolu = QString::fromStdString(body.at("ResimYolu").get<std::string>());
            u.resimByte = QByteArray::fromStdString(body.at("ResimByte").get<std::string>());
            u.dosyaBase64 = QByteArray::fromStdString(body.at("DosyaBase64").get<std::string>());
            const QDir out(folder + QStringLiteral("/out"));
            for (const QString& name : out.entryList(QDir::Files | QDir::Hidden)) {
                QFile copy(out.filePath(name));
                if (copy.open(QIODevice::ReadOnly) && copy.readAll().toBase64() == u.dosyaBase64) {
                    u.copyExisted = true;
                    u.copyBytes = QByteArray::fromBase64(u.dosyaBase64);
                }
            }
            uploads.append(u);
        }
        handler.next(std::move(request));
        co_return;
    }

    QStringList names() const {
        QStringList n;
        for (const Upload& u : uploads) {
            n << u.dosyaAdi;
        }
        return n;
    }
};

// Installs one recorder on the process's HTTP client (hooks cannot be removed, so it stays).
inline std::shared_ptr<RequestRecorder> installRecorder() {
    auto recorder = std::make_shared<RequestRecorder>();
    NetworkManager::instance().client().addInterceptor(recorder);
    return recorder;
}

// The states a view model passes through, one entry each time the remaining count or the
// uploading flag change; and every fraction the bar showed during the run.
struct Step {
    int remaining;
    bool uploading;
    bool operator==(const Step&) const = default;
};

class StepRecorder {
  public:
    explicit StepRecorder(UploadViewModel* vm) : vm_(vm) {
        QObject::connect(vm, &UploadViewModel::stateChanged, vm, [this] { take(); });
    }
    QList<Step> steps;
    QList<double> progress; // while uploading

    // The bar only moves forward during a run, stays within [0, 1], and moved at all.
    bool progressMovedForward() const {
        if (progress.isEmpty() || progress.last() <= 0.0)
            return false;
        for (qsizetype i = 1; i < progress.size(); ++i) {
            if (progress[i] < progress[i - 1] || progress[i] > 1.0)
                return false;
        }
        return true;
    }

  private:
    void take() {
        const Step s{vm_->remainingCount, vm_->isUploading};
        if (steps.isEmpty() || !(steps.last() == s)) {
            steps.append(s);
        }
        if (vm_->isUploading && (progress.isEmpty() || progress.last() != vm_->uploadProgress))
            progress.append(vm_->uploadProgress);
    }
    UploadViewModel* vm_;
};

} // namespace upload_test

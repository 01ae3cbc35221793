#pragma once

// The set-up of the Upload screen's tests against a scripted peer (a FaultPeer behind a
// WireRecorder: each upload's answer chosen by the test): a client and event service of their
// own, a scripted folder dialog, a temporary folder and a fresh peer for each test, and the
// screen itself, shown alone. A test class derives from it (after QObject).

#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "screen_parts.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload_view.h"
#include "support/fault_peer.h"
#include "support/scripted_folder_chooser.h"
#include "support/wire_recorder.h"
#include "upload_test_support.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace upload_test {

class PeerScreenFixture {
  protected:
    std::unique_ptr<WireRecorder> server_;
    std::unique_ptr<FaultPeer> peer_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::shared_ptr<ScriptedFolderChooser> chooser_;
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<UploadView> view_;

    // From init.
    void beginTest() {
        tmp_ = std::make_unique<QTemporaryDir>();
        server_ = std::make_unique<WireRecorder>();
        peer_ = std::make_unique<FaultPeer>(*server_);
        HttpClientOptions options;
        options.baseUrl = server_->baseUrl().toString();
        options.extraCaFile = WireRecorder::caFile();
        client_ = std::make_unique<HttpClient>(std::move(options));
        events_ = std::make_unique<EventService>(*client_);
        chooser_ = std::make_shared<ScriptedFolderChooser>();
        FolderChooser::setCurrent(chooser_);
    }

    // From cleanup: the screen first, then what it talked to.
    void endTest() {
        view_.reset();
        events_.reset();
        client_.reset();
        peer_.reset();
        server_.reset();
        FolderChooser::setCurrent(nullptr);
    }

    // A fresh screen of the peer's event (as after a restart), not yet shown.
    UploadView* newScreen() {
        view_.reset();
        view_ = std::make_unique<UploadView>(Event::fromJson(FaultPeer::eventJson(0)), *events_);
        return view_.get();
    }

    // The screen shown at `size`; false when it never showed.
    bool showScreen(QSize size) {
        view_->resize(size);
        view_->show();
        return QTest::qWaitForWindowExposed(view_.get());
    }
};

} // namespace upload_test

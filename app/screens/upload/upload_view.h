#pragma once

#include "screens/upload/upload_view_model.h"

#include <QPointer>

class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QFrame;
class QMimeData;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class PhotoGrid;
class CrossFadeSlot;

// Draws the Upload screen from the state of UploadViewModel: the top bar (or, during a run,
// the progress panel, cross-faded), a message about the last run when there is one, the title
// row and divider while photos are listed, and the placeholder or the thumbnail grid.
//
// The widgets are made once; every redraw sets them from the state and changes no state.
// Each part is reached by the object name of its widget (tests use them).
class UploadView : public UploadViewModel {
    Q_OBJECT
  public:
    // Length of the cross-fade between the top bar and the progress panel.
    static constexpr int kCrossFadeMs = 500;

    explicit UploadView(Event event, QWidget* parent = nullptr);
    // The same, uploading through `events` (which must outlive the screen).
    UploadView(Event event, IEventService& events, QWidget* parent = nullptr);
    // The same, showing the event's session of the application's sessions.
    UploadView(Event event, UploadSessions& sessions, QWidget* parent = nullptr);
    ~UploadView() override;

    PhotoGrid* grid() const { return grid_; }

  protected:
    void redraw() override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // Makes the widgets, then draws them (once, from the constructors).
    void buildOnce();
    void build();
    QWidget* _buildBody();
    QWidget* topBar();
    QWidget* loadingBody();
    QWidget* topTitleRow();
    QWidget* uploadButton();
    QWidget* cancelUploadButton();
    QWidget* changeEventButton();
    QWidget* clearDirectoryButton();
    QWidget* emptyBodyPlaceHolder();
    QWidget* photosBody();
    QWidget* messagePanel();
    // The folder's account: one line of counts, and the photos that need the photographer.
    QWidget* accountPanel();
    // The run's progress in the window's title while it goes on.
    void showTitle();
    // Tells the user a run has ended when the window is not in front.
    void notifyRunEnd();
    // The folder a drag brings, when it brings exactly one local folder.
    static QString draggedFolder(const QMimeData* data);

    QVBoxLayout* column_ = nullptr;
    CrossFadeSlot* topSlot_ = nullptr;
    QWidget* topBar_ = nullptr;
    QLabel* eventTitle_ = nullptr;
    QWidget* folderButton_ = nullptr;
    QWidget* loadingBody_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* uploadingLabel_ = nullptr;
    QLabel* speedLabel_ = nullptr;
    class ToggleSwitch* watchSwitch_ = nullptr;
    class UploadLimitControl* panelLimit_ = nullptr;
    class UploadLimitControl* titleLimit_ = nullptr;
    QLabel* watchLabel_ = nullptr;
    class ToggleSwitch* newestSwitch_ = nullptr;
    QLabel* newestLabel_ = nullptr;
    bool wasUploading_ = false;
    QWidget* titleRow_ = nullptr;
    QLabel* photoCount_ = nullptr;
    QLabel* notSelectedLabel_ = nullptr;
    class QComboBox* selectionChoice_ = nullptr;
    class QCheckBox* subfoldersBox_ = nullptr;
    QWidget* subfoldersOffer_ = nullptr;
    QLabel* subfoldersOfferText_ = nullptr;
    class QPushButton* subfoldersOfferButton_ = nullptr;
    // The chosen folder holds no photos but its subfolders do: the offer to include them.
    QWidget* subfoldersOffer();
    QStringList selectionItems_; // the choice's entries as last filled (their stored forms)
    // Fills the choice of which photos go, in the current language, and shows the current one.
    void showSelectionChoice();
    QWidget* uploadButton_ = nullptr;
    QWidget* cancelPart_ = nullptr;
    QLabel* remainingLabel_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QWidget* changeEventButton_ = nullptr;
    QWidget* clearButton_ = nullptr;
    QFrame* divider_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    PhotoGrid* grid_ = nullptr;
    QWidget* message_ = nullptr;
    QLabel* messageText_ = nullptr;
    // The message's choices: try now, send the skipped or failed or uncertain photos again,
    // send although the record of uploads was damaged.
    QPushButton* retryNowButton_ = nullptr;
    QPushButton* uploadAgainButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* sendAgainButton_ = nullptr;
    QPushButton* sendAnywayButton_ = nullptr;
    QWidget* account_ = nullptr;
    QLabel* accountLine_ = nullptr;
    QPushButton* skippedButton_ = nullptr;
    QLabel* needsList_ = nullptr;
};

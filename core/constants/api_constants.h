#pragma once

#include <QString>
#include <chrono>

// The service's addresses and the client's settings. Filled from the build settings on first
// use; tests may change the fields before the HTTP client is created (NetworkManager copies
// them once, at its creation).
class ApiConstants {
  public:
    static ApiConstants& shared();

    // The service's API base address: https, ends with "/". Request paths are relative to it.
    QString baseUrl;
    // The service's web front end (the event's page is opened there): https, ends with "/".
    QString webUrl;
    // A CA certificate (PEM) trusted in addition to the platform's roots; empty in production.
    QString extraCaFile;
    // A transfer that makes no progress (no byte sent or received) for this long fails as a
    // transport error, so that a server that never answers cannot hang an upload run forever.
    std::chrono::milliseconds noProgressLimit{std::chrono::seconds(120)};

  private:
    ApiConstants();
};

#pragma once

#include "core/model/auth/login_request.h"
#include "core/model/auth/login_response.h"
#include "core/net/network_manager.h"

#include <QCoro/QCoroTask>
#include <QString>

// Base of the sign-in service: its endpoint path and the shared client (not owned).
class IAuthService {
  public:
    virtual ~IAuthService() = default;

    virtual QCoro::Task<LoginResponse> loginUser(LoginRequest request) = 0;

    const QString& path() const { return path_; }
    HttpClient& client() const { return client_; }

  protected:
    IAuthService(QString path, HttpClient& client) : path_(std::move(path)), client_(client) {}

  private:
    QString path_;
    HttpClient& client_;
};

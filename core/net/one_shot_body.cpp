#include "core/net/one_shot_body.h"

#include <algorithm>
#include <cstring>

OneShotBody::OneShotBody(QByteArray data) : data_(std::move(data)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 OneShotBody::bytesAvailable() const {
    return data_.size() - position_ + QIODevice::bytesAvailable();
}

bool OneShotBody::atEnd() const {
    return position_ >= data_.size();
}

qint64 OneShotBody::readData(char* data, qint64 maxSize) {
    if (position_ >= data_.size())
        return -1;
    const qint64 n = std::min(maxSize, data_.size() - position_);
    std::memcpy(data, data_.constData() + position_, size_t(n));
    position_ += n;
    return n;
}

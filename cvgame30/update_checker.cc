#include "cvgame30/update_checker.h"

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent) {}

UpdateChecker::~UpdateChecker() = default;

HttpDownloader::HttpDownloader(QObject* parent) : QObject(parent) {}

HttpDownloader::~HttpDownloader() = default;

/*
 * Reports service state through libsystemd; the 0 argument keeps the notification socket's
 * environment variable for later calls.
 */
#include "app/console/service_status.h"

#include <systemd/sd-daemon.h>

void TellServiceReady(const std::string& status) {
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void TellServiceStatus(const std::string& status) { sd_notifyf(0, "STATUS=%s", status.c_str()); }

void TellServiceStopping() { sd_notify(0, "STOPPING=1"); }

// The FTP client the engines and the desktop share lives in platform/inet.
#pragma once

#include "platform/inet/FtpFile.h"

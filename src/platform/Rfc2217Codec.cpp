// Telnet / RFC 2217 codec (to come).

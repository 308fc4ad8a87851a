@echo off
chcp 65001 >nul
cd /d "%~dp0"
set VARO_PORT=8787
set VARO_HOST=127.0.0.1
start "" "http://127.0.0.1:8787/"
"server\vorlaine-server.exe"
if errorlevel 1 pause

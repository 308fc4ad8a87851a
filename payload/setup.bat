@echo off
chcp 65001 >nul
setlocal
cd /d "%~dp0"

rem The service is a native program: nothing to install, only to check.
if not exist "server\vorlaine-server.exe" (
  echo 缺少服务程序 server\vorlaine-server.exe
  exit /b 1
)
if not exist "server\ffmpeg.exe" (
  echo 缺少 server\ffmpeg.exe，录像无法转换为 MP4 播放
  exit /b 1
)
if not exist "web\index.html" (
  echo 缺少页面文件 web\index.html
  exit /b 1
)
echo 已检查服务程序与页面文件
exit /b 0

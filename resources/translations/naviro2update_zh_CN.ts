<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Communication</name>
    <message>
        <source>Open port failed.</source>
        <translation>打开端口失败。</translation>
    </message>
    <message>
        <source>On port: %1 communication error occured!</source>
        <translation>端口 %1 通信错误！</translation>
    </message>
    <message>
        <source>Could not open port: %1</source>
        <translation>无法打开端口：%1</translation>
    </message>
    <message>
        <source>Connected to device: %1</source>
        <translation>已连接到设备：%1</translation>
    </message>
    <message>
        <source>Updating device on port: %1</source>
        <translation>正在更新端口 %1 上的设备</translation>
    </message>
    <message>
        <source>Update done.</source>
        <translation>更新完成。</translation>
    </message>
    <message>
        <source>Update failed.</source>
        <translation>更新失败。</translation>
    </message>
    <message>
        <source>Response from device on port: %1 is differend than expected!</source>
        <translation>端口 %1 上设备的响应与预期不符！</translation>
    </message>
    <message>
        <source>Operation timeout for port: %1.</source>
        <translation>端口 %1 操作超时。</translation>
    </message>
    <message>
        <source>Device on port: %1 successfully updated.</source>
        <translation>端口 %1 上的设备已成功更新。</translation>
    </message>
    <message>
        <source>Cannot find device to flash.</source>
        <translation>找不到要烧录的设备。</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Progress</source>
        <translation>进度</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>NAVIRO2 update %1</source>
        <translation>NAVIRO2 更新 %1</translation>
    </message>
    <message>
        <source>Invalid file.</source>
        <translation>无效文件。</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>更新进度</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja">
<context>
    <name>Communication</name>
    <message>
        <source>Open port failed.</source>
        <translation>ポートを開けませんでした。</translation>
    </message>
    <message>
        <source>On port: %1 communication error occured!</source>
        <translation>ポート %1 で通信エラーが発生しました！</translation>
    </message>
    <message>
        <source>Could not open port: %1</source>
        <translation>ポートを開けませんでした: %1</translation>
    </message>
    <message>
        <source>Connected to device: %1</source>
        <translation>デバイスに接続しました: %1</translation>
    </message>
    <message>
        <source>Updating device on port: %1</source>
        <translation>ポート %1 のデバイスを更新しています</translation>
    </message>
    <message>
        <source>Update done.</source>
        <translation>更新が完了しました。</translation>
    </message>
    <message>
        <source>Update failed.</source>
        <translation>更新に失敗しました。</translation>
    </message>
    <message>
        <source>Response from device on port: %1 is differend than expected!</source>
        <translation>ポート %1 のデバイスからの応答が想定と異なります！</translation>
    </message>
    <message>
        <source>Operation timeout for port: %1.</source>
        <translation>ポート %1 でタイムアウトしました。</translation>
    </message>
    <message>
        <source>Device on port: %1 successfully updated.</source>
        <translation>ポート %1 のデバイスを正常に更新しました。</translation>
    </message>
    <message>
        <source>Cannot find device to flash.</source>
        <translation>書き込むデバイスが見つかりません。</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Progress</source>
        <translation>進行状況</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>NAVIRO2 update %1</source>
        <translation>NAVIRO2 アップデート %1</translation>
    </message>
    <message>
        <source>Invalid file.</source>
        <translation>無効なファイルです。</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>更新の進行状況</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状態</translation>
    </message>
</context>
</TS>

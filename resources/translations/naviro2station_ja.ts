<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja">
<context>
    <name>LiveStation</name>
    <message>
        <source>Slot %1: log</source>
        <translation>スロット %1: ログ</translation>
    </message>
</context>
<context>
    <name>SetupWindow</name>
    <message>
        <source>&amp;Remove the last slot</source>
        <translation>最後のスロットを削除(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>保存(&amp;S)</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station set-up</source>
        <translation>%1 - NAVIRO2 ステーションの設定</translation>
    </message>
    <message>
        <source>empty: the image compiled in</source>
        <translation>空欄: 組み込みのイメージ</translation>
    </message>
    <message>
        <source>empty: the image&apos;s own, filled in on saving</source>
        <translation>空欄: イメージ自身のもの (保存時に入力)</translation>
    </message>
    <message>
        <source>Slot</source>
        <translation>スロット</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>ポート</translation>
    </message>
    <message>
        <source>Place</source>
        <translation>場所</translation>
    </message>
    <message>
        <source>Station &amp;name:</source>
        <translation>ステーション名(&amp;N):</translation>
    </message>
    <message>
        <source>&amp;Image file:</source>
        <translation>イメージファイル(&amp;I):</translation>
    </message>
    <message>
        <source>Its SHA-&amp;256:</source>
        <translation>その SHA-256(&amp;2):</translation>
    </message>
    <message>
        <source>Re&amp;cord file:</source>
        <translation>記録ファイル(&amp;C):</translation>
    </message>
    <message>
        <source>Saved to %1.</source>
        <translation>%1 に保存しました。</translation>
    </message>
    <message>
        <source>Not saved: %1</source>
        <translation>保存されませんでした: %1</translation>
    </message>
    <message>
        <source>Plug a board into slot %1 (%2 set up so far).</source>
        <translation>スロット %1 にボードを差し込んでください (これまでに %2 個設定済み)。</translation>
    </message>
    <message>
        <source>the SHA-256 needs 64 hexadecimal digits</source>
        <translation>SHA-256 には 16 進数 64 桁が必要です</translation>
    </message>
    <message>
        <source>the image %1 has the SHA-256 %2, not the one given</source>
        <translation>イメージ %1 の SHA-256 は %2 で、指定されたものと異なります</translation>
    </message>
    <message>
        <source>no board</source>
        <translation>ボードなし</translation>
    </message>
    <message>
        <source>%1 is in the socket of slot %2, which is set up already: plug a board into slot %3.</source>
        <translation>%1 はすでに設定済みのスロット %2 のソケットにあります。スロット %3 にボードを差し込んでください。</translation>
    </message>
</context>
<context>
    <name>SlotTile</name>
    <message>
        <source>re-seat the board, then press Retry</source>
        <translation>ボードを差し直して「再試行」を押してください</translation>
    </message>
    <message>
        <source>press Retry, or take the board out</source>
        <translation>「再試行」を押すか、ボードを取り外してください</translation>
    </message>
    <message>
        <source>set the board aside; put in the next one</source>
        <translation>ボードを脇に置き、次のボードを入れてください</translation>
    </message>
    <message>
        <source>call engineering: the reason is in Log</source>
        <translation>技術担当を呼んでください: 理由はログにあります</translation>
    </message>
    <message>
        <source>at %1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>Stop slot %1</source>
        <translation>スロット %1 を停止</translation>
    </message>
    <message>
        <source>Retry slot %1</source>
        <translation>スロット %1 を再試行</translation>
    </message>
    <message>
        <source>Log of slot %1</source>
        <translation>スロット %1 のログ</translation>
    </message>
    <message>
        <source>%1: flashing, %2 %</source>
        <translation>%1: 書き込み中、%2 %</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>停止(&amp;S)</translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation>再試行(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Log</source>
        <translation>ログ(&amp;L)</translation>
    </message>
    <message>
        <source>PASS</source>
        <translation>合格</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>失敗</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>待機中</translation>
    </message>
    <message>
        <source>waiting for the system</source>
        <translation>システム待ち</translation>
    </message>
    <message>
        <source>set aside</source>
        <translation>保留</translation>
    </message>
    <message>
        <source>flashing</source>
        <translation>書き込み中</translation>
    </message>
    <message>
        <source>flashing %1 %</source>
        <translation>書き込み中 %1 %</translation>
    </message>
    <message>
        <source>PASS, asking</source>
        <translation>合格、確認中</translation>
    </message>
    <message>
        <source>PASS, restarting</source>
        <translation>合格、再起動中</translation>
    </message>
    <message>
        <source>PASS, restarted</source>
        <translation>合格、再起動済み</translation>
    </message>
    <message>
        <source>at %1; taken out, put in the next board</source>
        <translation>%1。取り外し済み、次のボードを差し込んでください</translation>
    </message>
    <message>
        <source>at %1: %2; taken out, put in the next board</source>
        <translation>%1: %2。取り外し済み、次のボードを差し込んでください</translation>
    </message>
    <message>
        <source>put a board in</source>
        <translation>ボードを差し込んでください</translation>
    </message>
    <message>
        <source>out of %1; the board waits</source>
        <translation>%1 が不足しています。ボードは待機中です</translation>
    </message>
    <message>
        <source>same port as another slot; not flashed</source>
        <translation>他のスロットと同じポート。書き込みません</translation>
    </message>
    <message>
        <source>another station&apos;s board (%1); not flashed</source>
        <translation>他のステーションのボード (%1)。書き込みません</translation>
    </message>
    <message>
        <source>asking the boot loader</source>
        <translation>ブートローダーに問い合わせ中</translation>
    </message>
    <message>
        <source>%1:%2 left, %3 kB/s</source>
        <translation>残り %1:%2、%3 kB/s</translation>
    </message>
    <message>
        <source>passed at %1; the board came back and is asked</source>
        <translation>%1 に合格。ボードが戻ったので確認中です</translation>
    </message>
    <message>
        <source>passed at %1</source>
        <translation>%1 に合格</translation>
    </message>
    <message>
        <source>remove the board</source>
        <translation>ボードを取り外してください</translation>
    </message>
    <message>
        <source>passed at %1; remove the board</source>
        <translation>%1 に合格。ボードを取り外してください</translation>
    </message>
    <message>
        <source>at %1: %2; remove the board</source>
        <translation>%1: %2。ボードを取り外してください</translation>
    </message>
    <message>
        <source>board %1</source>
        <translation>ボード %1</translation>
    </message>
    <message>
        <source>USB %1</source>
        <translation>USB %1</translation>
    </message>
    <message>
        <source>checking in</source>
        <translation>チェックイン中</translation>
    </message>
    <message>
        <source>the factory&apos;s system is asked whether to flash it</source>
        <translation>書き込んでよいか工場のシステムに問い合わせ中</translation>
    </message>
    <message>
        <source>scan the label</source>
        <translation>ラベルをスキャン</translation>
    </message>
    <message>
        <source>the board waits, unflashed, for its label</source>
        <translation>ボードは未書き込みのままラベルを待っています</translation>
    </message>
    <message>
        <source>label %1</source>
        <translation>ラベル %1</translation>
    </message>
    <message>
        <source>put in the next board: it takes label %1</source>
        <translation>次のボードを差し込んでください: ラベル %1 が付きます</translation>
    </message>
</context>
<context>
    <name>StationWindow</name>
    <message>
        <source>R&amp;esume</source>
        <translation>再開(&amp;E)</translation>
    </message>
    <message>
        <source>Take the drain back: new boards are taken again</source>
        <translation>新規受付停止を取り消す: 新しいボードを再び受け付けます</translation>
    </message>
    <message>
        <source>Read-only: this window shows a station that runs elsewhere; it cannot stop, retry or drain it.</source>
        <translation>表示のみ: このウィンドウは別の場所で動作しているステーションを表示します。停止、再試行、新規受付停止はできません。</translation>
    </message>
    <message>
        <source>yield %1 %</source>
        <translation>歩留まり %1 %</translation>
    </message>
    <message>
        <source>yield –</source>
        <translation>歩留まり –</translation>
    </message>
    <message>
        <source>Close the station</source>
        <translation>ステーションを閉じる</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>実行を続ける</translation>
    </message>
    <message numerus="yes">
        <source>Stop %n update(s) and close</source>
        <translation>
            <numerusform>%n 件の更新を停止して閉じる</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) under way would be stopped and recorded as interrupted.</source>
        <translation>
            <numerusform>実行中の %n 件の更新は停止され、中断として記録されます。</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Drain</source>
        <translation>新規受付停止(&amp;D)</translation>
    </message>
    <message>
        <source>Take no new board; close once the updates under way have finished</source>
        <translation>新しいボードを受け付けず、実行中の更新が終わったら閉じます</translation>
    </message>
    <message>
        <source>NAVIRO2 station</source>
        <translation>NAVIRO2 ステーション</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station</source>
        <translation>%1 - NAVIRO2 ステーション</translation>
    </message>
    <message>
        <source>image %1, SHA-256 %2</source>
        <translation>イメージ %1、SHA-256 %2</translation>
    </message>
    <message>
        <source>%1 boards/h</source>
        <translation>%1 枚/時</translation>
    </message>
    <message>
        <source>– boards/h</source>
        <translation>– 枚/時</translation>
    </message>
    <message>
        <source>PASS %1   FAIL %2   %3   slots %4 of %5</source>
        <translation>合格 %1   失敗 %2   %3   スロット %4 / %5</translation>
    </message>
    <message>
        <source>Records cannot be written (%1): %2 wait; no new board is taken until they are written.</source>
        <translation>記録を書き込めません (%1): %2 件が待機中です。書き込まれるまで新しいボードは受け付けません。</translation>
    </message>
    <message>
        <source>Draining: no new board is taken; the station closes when the updates under way have finished.</source>
        <translation>新規受付停止中: 新しいボードは受け付けません。実行中の更新が終わるとステーションは閉じます。</translation>
    </message>
    <message numerus="yes">
        <source>%n label(s) waiting for their boards:</source>
        <translation>
            <numerusform>%n 件のラベルがボードを待っています:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) wait for delivery to the factory&apos;s system (the check-out).</source>
        <translation>
            <numerusform>%n 件の記録が工場のシステムへの送信（チェックアウト）を待っています。</numerusform>
        </translation>
    </message>
    <message>
        <source>Scan a label</source>
        <translation>ラベルをスキャン</translation>
    </message>
    <message>
        <source>for the next board</source>
        <translation>次のボード用</translation>
    </message>
    <message>
        <source>for slot %1</source>
        <translation>スロット %1 用</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>作業者</translation>
    </message>
    <message>
        <source>Lot</source>
        <translation>ロット</translation>
    </message>
    <message>
        <source>Work order</source>
        <translation>作業指示</translation>
    </message>
    <message>
        <source>Restart the station: %1. No new board is taken until then.</source>
        <translation>ステーションを再起動してください: %1。それまで新しいボードは受け付けません。</translation>
    </message>
</context>
<context>
    <name>SupervisorWindow</name>
    <message>
        <source>%1 - NAVIRO2 stations</source>
        <translation>%1 - NAVIRO2 ステーション</translation>
    </message>
    <message>
        <source>Stations on %1, read-only</source>
        <translation>%1 上のステーション、読み取り専用</translation>
    </message>
    <message>
        <source>before this window</source>
        <translation>このウィンドウより前</translation>
    </message>
    <message>
        <source>%1 stopped; last heard at %2</source>
        <translation>%1 は停止しました。最終受信 %2</translation>
    </message>
    <message>
        <source>%1 is offline (it ended without stopping); last heard at %2</source>
        <translation>%1 はオフラインです (停止せずに終了しました)。最終受信 %2</translation>
    </message>
    <message>
        <source>%1 has said nothing since %2</source>
        <translation>%1 は %2 以降応答がありません</translation>
    </message>
    <message>
        <source>Stations on %1; commands go to them through the broker</source>
        <translation>%1 上のステーション。コマンドはブローカー経由で送られます</translation>
    </message>
    <message>
        <source>%1 refused: %2</source>
        <translation>%1 は拒否されました: %2</translation>
    </message>
    <message>
        <source>%1: no answer from the station (the broker drops a command this user may not send)</source>
        <translation>%1: ステーションから応答がありません (このユーザーが送信できないコマンドはブローカーが破棄します)</translation>
    </message>
</context>
</TS>

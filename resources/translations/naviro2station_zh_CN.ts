<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>LiveStation</name>
    <message>
        <source>Slot %1: log</source>
        <translation>插槽 %1：日志</translation>
    </message>
</context>
<context>
    <name>SetupWindow</name>
    <message>
        <source>&amp;Remove the last slot</source>
        <translation>删除最后一个插槽(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>保存(&amp;S)</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station set-up</source>
        <translation>%1 - NAVIRO2 工位设置</translation>
    </message>
    <message>
        <source>empty: the image compiled in</source>
        <translation>留空：内置镜像</translation>
    </message>
    <message>
        <source>empty: the image&apos;s own, filled in on saving</source>
        <translation>留空：镜像自身的值，保存时填入</translation>
    </message>
    <message>
        <source>Slot</source>
        <translation>插槽</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>端口</translation>
    </message>
    <message>
        <source>Place</source>
        <translation>位置</translation>
    </message>
    <message>
        <source>Station &amp;name:</source>
        <translation>工位名称(&amp;N)：</translation>
    </message>
    <message>
        <source>&amp;Image file:</source>
        <translation>镜像文件(&amp;I)：</translation>
    </message>
    <message>
        <source>Its SHA-&amp;256:</source>
        <translation>其 SHA-256(&amp;2)：</translation>
    </message>
    <message>
        <source>Re&amp;cord file:</source>
        <translation>记录文件(&amp;C)：</translation>
    </message>
    <message>
        <source>Saved to %1.</source>
        <translation>已保存到 %1。</translation>
    </message>
    <message>
        <source>Not saved: %1</source>
        <translation>未保存：%1</translation>
    </message>
    <message>
        <source>Plug a board into slot %1 (%2 set up so far).</source>
        <translation>请将电路板插入插槽 %1（已设置 %2 个）。</translation>
    </message>
    <message>
        <source>the SHA-256 needs 64 hexadecimal digits</source>
        <translation>SHA-256 需要 64 位十六进制数字</translation>
    </message>
    <message>
        <source>the image %1 has the SHA-256 %2, not the one given</source>
        <translation>镜像 %1 的 SHA-256 为 %2，与所给值不同</translation>
    </message>
    <message>
        <source>no board</source>
        <translation>无电路板</translation>
    </message>
    <message>
        <source>%1 is in the socket of slot %2, which is set up already: plug a board into slot %3.</source>
        <translation>%1 位于已设置的插槽 %2 的插座中：请将电路板插入插槽 %3。</translation>
    </message>
</context>
<context>
    <name>SlotTile</name>
    <message>
        <source>re-seat the board, then press Retry</source>
        <translation>重新插好电路板，然后按“重试”</translation>
    </message>
    <message>
        <source>press Retry, or take the board out</source>
        <translation>按“重试”，或取出电路板</translation>
    </message>
    <message>
        <source>set the board aside; put in the next one</source>
        <translation>将电路板放到一边；放入下一块</translation>
    </message>
    <message>
        <source>call engineering: the reason is in Log</source>
        <translation>请联系工程人员：原因见日志</translation>
    </message>
    <message>
        <source>at %1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>Stop slot %1</source>
        <translation>停止插槽 %1</translation>
    </message>
    <message>
        <source>Retry slot %1</source>
        <translation>重试插槽 %1</translation>
    </message>
    <message>
        <source>Log of slot %1</source>
        <translation>插槽 %1 的日志</translation>
    </message>
    <message>
        <source>%1: flashing, %2 %</source>
        <translation>%1：正在烧录，%2 %</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>停止(&amp;S)</translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation>重试(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Log</source>
        <translation>日志(&amp;L)</translation>
    </message>
    <message>
        <source>PASS</source>
        <translation>通过</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>等待中</translation>
    </message>
    <message>
        <source>waiting for the system</source>
        <translation>等待系统</translation>
    </message>
    <message>
        <source>set aside</source>
        <translation>已搁置</translation>
    </message>
    <message>
        <source>flashing</source>
        <translation>烧录中</translation>
    </message>
    <message>
        <source>flashing %1 %</source>
        <translation>烧录中 %1 %</translation>
    </message>
    <message>
        <source>PASS, asking</source>
        <translation>通过，正在询问</translation>
    </message>
    <message>
        <source>PASS, restarting</source>
        <translation>通过，正在重启</translation>
    </message>
    <message>
        <source>PASS, restarted</source>
        <translation>通过，已重启</translation>
    </message>
    <message>
        <source>at %1; taken out, put in the next board</source>
        <translation>%1；已取下，请放入下一块电路板</translation>
    </message>
    <message>
        <source>at %1: %2; taken out, put in the next board</source>
        <translation>%1：%2；已取下，请放入下一块电路板</translation>
    </message>
    <message>
        <source>put a board in</source>
        <translation>请放入电路板</translation>
    </message>
    <message>
        <source>out of %1; the board waits</source>
        <translation>%1 不足；电路板等待中</translation>
    </message>
    <message>
        <source>same port as another slot; not flashed</source>
        <translation>与另一插槽端口相同；未烧录</translation>
    </message>
    <message>
        <source>another station&apos;s board (%1); not flashed</source>
        <translation>其他工位的电路板（%1）；未烧录</translation>
    </message>
    <message>
        <source>asking the boot loader</source>
        <translation>正在询问引导加载程序</translation>
    </message>
    <message>
        <source>%1:%2 left, %3 kB/s</source>
        <translation>剩余 %1:%2，%3 kB/s</translation>
    </message>
    <message>
        <source>passed at %1; the board came back and is asked</source>
        <translation>%1 通过；电路板已返回，正在询问</translation>
    </message>
    <message>
        <source>passed at %1</source>
        <translation>%1 通过</translation>
    </message>
    <message>
        <source>remove the board</source>
        <translation>请取下电路板</translation>
    </message>
    <message>
        <source>passed at %1; remove the board</source>
        <translation>%1 通过；请取下电路板</translation>
    </message>
    <message>
        <source>at %1: %2; remove the board</source>
        <translation>%1：%2；请取下电路板</translation>
    </message>
    <message>
        <source>board %1</source>
        <translation>电路板 %1</translation>
    </message>
    <message>
        <source>USB %1</source>
        <translation>USB %1</translation>
    </message>
    <message>
        <source>checking in</source>
        <translation>正在签入</translation>
    </message>
    <message>
        <source>the factory&apos;s system is asked whether to flash it</source>
        <translation>正在询问工厂系统是否烧录</translation>
    </message>
    <message>
        <source>scan the label</source>
        <translation>请扫描标签</translation>
    </message>
    <message>
        <source>the board waits, unflashed, for its label</source>
        <translation>电路板未烧录，等待其标签</translation>
    </message>
    <message>
        <source>label %1</source>
        <translation>标签 %1</translation>
    </message>
    <message>
        <source>put in the next board: it takes label %1</source>
        <translation>插入下一块电路板：它使用标签 %1</translation>
    </message>
</context>
<context>
    <name>StationWindow</name>
    <message>
        <source>R&amp;esume</source>
        <translation>恢复(&amp;E)</translation>
    </message>
    <message>
        <source>Take the drain back: new boards are taken again</source>
        <translation>撤销停止接收：重新接收新电路板</translation>
    </message>
    <message>
        <source>Read-only: this window shows a station that runs elsewhere; it cannot stop, retry or drain it.</source>
        <translation>只读：此窗口显示在别处运行的工位；它不能停止、重试或停止接收。</translation>
    </message>
    <message>
        <source>yield %1 %</source>
        <translation>良率 %1 %</translation>
    </message>
    <message>
        <source>yield –</source>
        <translation>良率 –</translation>
    </message>
    <message>
        <source>Close the station</source>
        <translation>关闭工位</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>继续运行</translation>
    </message>
    <message numerus="yes">
        <source>Stop %n update(s) and close</source>
        <translation>
            <numerusform>停止 %n 个更新并关闭</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) under way would be stopped and recorded as interrupted.</source>
        <translation>
            <numerusform>正在进行的 %n 个更新将被停止并记录为已中断。</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Drain</source>
        <translation>停止接收(&amp;D)</translation>
    </message>
    <message>
        <source>Take no new board; close once the updates under way have finished</source>
        <translation>不再接收新电路板；正在进行的更新完成后关闭</translation>
    </message>
    <message>
        <source>NAVIRO2 station</source>
        <translation>NAVIRO2 工位</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station</source>
        <translation>%1 - NAVIRO2 工位</translation>
    </message>
    <message>
        <source>image %1, SHA-256 %2</source>
        <translation>镜像 %1，SHA-256 %2</translation>
    </message>
    <message>
        <source>%1 boards/h</source>
        <translation>%1 块/小时</translation>
    </message>
    <message>
        <source>– boards/h</source>
        <translation>– 块/小时</translation>
    </message>
    <message>
        <source>PASS %1   FAIL %2   %3   slots %4 of %5</source>
        <translation>通过 %1   失败 %2   %3   插槽 %4 / %5</translation>
    </message>
    <message>
        <source>Records cannot be written (%1): %2 wait; no new board is taken until they are written.</source>
        <translation>无法写入记录（%1）：%2 条等待中；写入之前不接收新电路板。</translation>
    </message>
    <message>
        <source>Draining: no new board is taken; the station closes when the updates under way have finished.</source>
        <translation>停止接收：不再接收新电路板；正在进行的更新完成后工位将关闭。</translation>
    </message>
    <message numerus="yes">
        <source>%n label(s) waiting for their boards:</source>
        <translation>
            <numerusform>%n 个标签正在等待其电路板：</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) wait for delivery to the factory&apos;s system (the check-out).</source>
        <translation>
            <numerusform>%n 条记录等待发送到工厂系统（签出）。</numerusform>
        </translation>
    </message>
    <message>
        <source>Scan a label</source>
        <translation>扫描标签</translation>
    </message>
    <message>
        <source>for the next board</source>
        <translation>用于下一块电路板</translation>
    </message>
    <message>
        <source>for slot %1</source>
        <translation>用于插槽 %1</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>操作员</translation>
    </message>
    <message>
        <source>Lot</source>
        <translation>批次</translation>
    </message>
    <message>
        <source>Work order</source>
        <translation>工单</translation>
    </message>
    <message>
        <source>Restart the station: %1. No new board is taken until then.</source>
        <translation>请重新启动工作站：%1。在此之前不接受新的电路板。</translation>
    </message>
</context>
<context>
    <name>SupervisorWindow</name>
    <message>
        <source>%1 - NAVIRO2 stations</source>
        <translation>%1 - NAVIRO2 工作站</translation>
    </message>
    <message>
        <source>Stations on %1, read-only</source>
        <translation>%1 上的工作站，只读</translation>
    </message>
    <message>
        <source>before this window</source>
        <translation>在此窗口之前</translation>
    </message>
    <message>
        <source>%1 stopped; last heard at %2</source>
        <translation>%1 已停止；最后一次收到消息于 %2</translation>
    </message>
    <message>
        <source>%1 is offline (it ended without stopping); last heard at %2</source>
        <translation>%1 已离线（未正常停止即结束）；最后一次收到消息于 %2</translation>
    </message>
    <message>
        <source>%1 has said nothing since %2</source>
        <translation>%1 自 %2 起没有任何消息</translation>
    </message>
    <message>
        <source>Stations on %1; commands go to them through the broker</source>
        <translation>%1 上的工作站；命令经由代理发送给它们</translation>
    </message>
    <message>
        <source>%1 refused: %2</source>
        <translation>%1 被拒绝：%2</translation>
    </message>
    <message>
        <source>%1: no answer from the station (the broker drops a command this user may not send)</source>
        <translation>%1：工作站没有应答（代理会丢弃此用户无权发送的命令）</translation>
    </message>
</context>
</TS>

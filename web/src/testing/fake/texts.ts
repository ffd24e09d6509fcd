// Failure and success texts of the native side that page tests look for.
export const FAKE_TEXTS = {
  emptyDeviceId: '设备 ID 不能为空',
  notInRegistry: '设备尚未就绪，请确认设备仍在列表中且「开始采集」已开启。',
  initPending: '设备正在同步（同步日期与获取名称），请稍候再操作。',
  noAdapterYet: '尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。',
  noAdapter: '未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。',
  exportEmpty:
    '导出范围内暂无明细记录。请先在采集开始后等待至少一个采样周期写入数据库（与左侧间隔一致）；所选日期必须与库中记录的日期匹配。',
  demoExportEmpty: '演示库在所选导出范围内暂无记录。请先点击「载入演示数据库」并完成生成后再导出。',
  syncOk: '校准时间成功（保持连接）',
} as const;

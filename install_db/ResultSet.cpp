/*
 * Keeps a table as column names plus rows of texts, each row as wide as the column list from the
 * moment addNewRecord appends it. Every read and write checks row and column bounds through
 * inRange and returns false for a miss instead of indexing.
 */
#include "install_db/ResultSet.h"

#include <utility>

ResultSet::ResultSet(std::vector<std::string> columnNames) : columnNames_(std::move(columnNames)) {}

int ResultSet::getColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < columnNames_.size(); ++i) {
        if (columnNames_[i] == name) return static_cast<int>(i);
    }
    return -1;
}

bool ResultSet::getColumnNames(std::vector<std::string>& out) const {
    out = columnNames_;
    return true;
}

bool ResultSet::inRange(int row, int column) const {
    return row >= 0 && column >= 0 && row < getNumberOfRows() && column < getNumberOfColumns();
}

bool ResultSet::getValueAtRowAndColumn(int row, int column, std::string& out) const {
    if (!inRange(row, column)) return false;
    out = rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
    return true;
}

bool ResultSet::setValueAtRowAndColumn(int row, int column, const std::string& value) {
    if (!inRange(row, column)) return false;
    rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = value;
    return true;
}

bool ResultSet::setValueForKeyAtRow(const std::string& columnName, int row, const std::string& value) {
    // An unknown name gives index -1, which inRange rejects, so the call returns false and changes
    // nothing.
    return setValueAtRowAndColumn(row, getColumnIndex(columnName), value);
}

bool ResultSet::addNewRecord(int& rowIndex) {
    rows_.emplace_back(columnNames_.size());
    rowIndex = static_cast<int>(rows_.size()) - 1;
    return true;
}
